// SPDX-License-Identifier: MIT
// The file-name rules, as a table of arguments and the names they give.
#include "core/file_names.h"

#include <gtest/gtest.h>

// Feeds argument pairs to derive_file_names and compares both resulting names exactly; a null
// second argument means the output name comes from the first.
TEST(file_names, derived_from_the_arguments) {
  struct name_case {
    const char *first;
    const char *second;
    const char *input;
    const char *output;
  };
  // The last dot after the first character counts, even in a folder part: "..\\SOUND" is cut at
  // its second dot, leaving "." plus ".GSM". A leading dot alone is no extension in the first
  // argument, yet ".X" as the second stays as given.
  const name_case cases[] = {
      {"SONG", nullptr, "SONG.WAV", "SONG.GSM"},
      {"SONG.WAV", nullptr, "SONG.WAV", "SONG.GSM"},
      {"song.w", nullptr, "song.w", "song.GSM"},
      {"song.wav", nullptr, "song.wav", "song.GSM"},
      {"SONG.", nullptr, "SONG.", "SONG.GSM"},
      {"A.B.C", nullptr, "A.B.C", "A.B.GSM"},
      {"A.B", nullptr, "A.B", "A.GSM"},
      {".HIDDEN", nullptr, ".HIDDEN.WAV", ".HIDDEN.GSM"},
      {"..\\SOUND", nullptr, "..\\SOUND", "..GSM"},
      {"DIR.X\\SONG", nullptr, "DIR.X\\SONG", "DIR.GSM"},
      {"dir.x/song", nullptr, "dir.x/song", "dir.GSM"},
      {"X.GSM", nullptr, "X.GSM", "X.GSM"},
      {"SONG", "OUT", "SONG.WAV", "OUT.GSM"},
      {"SONG", "OUT.RAW", "SONG.WAV", "OUT.RAW"},
      {"SONG", ".X", "SONG.WAV", ".X"},
      {"SONG", "out.dir/name", "SONG.WAV", "out.dir/name"},
      {"/h", nullptr, "/h.WAV", "/h.GSM"},
      {"-?", nullptr, "-?.WAV", "-?.GSM"},
  };
  for (const name_case &c : cases) {
    file_names n = derive_file_names(c.first, c.second);
    EXPECT_EQ(n.input, c.input) << c.first;
    // Streaming a null char pointer is undefined, so a missing second argument prints as empty.
    EXPECT_EQ(n.output, c.output) << c.first << " " << (c.second ? c.second : "");
  }
}

TEST(file_names, any_length_is_kept_whole) {
  std::string longer(5000, 'a');
  file_names n = derive_file_names(longer.c_str(), nullptr);
  EXPECT_EQ(n.input, longer + ".WAV");
  EXPECT_EQ(n.output, longer + ".GSM");
  // The dot in the second argument keeps ".GSM" from being added.
  n = derive_file_names("x", (longer + ".b").c_str());
  EXPECT_EQ(n.output, longer + ".b");
}

// SPDX-License-Identifier: MIT
// The batch's plan: what is found, the outputs it derives, the clashes, and how names are shown.
#include "batch/batch_plan.h"

#include <gtest/gtest.h>

#include "test_support.h"

TEST(batch_plan, wav_names_in_any_letter_case) {
  for (const char *name : {"a.wav", "a.WAV", "b.Wav", "dir.x/a.wAv"})
    EXPECT_TRUE(is_wav_name(name)) << name;
  for (const char *name : {".wav", "a.wave", "a.wav.gz", "awav", "a.GSM"})
    EXPECT_FALSE(is_wav_name(name)) << name;
}

// The items refused, by input (not those only noted).
std::vector<std::pair<std::string, std::string>> refusals(const batch_plan &plan) {
  std::vector<std::pair<std::string, std::string>> refused;
  for (const batch_item &item : plan.items)
    if (!item.refused.empty() && !item.noted)
      refused.emplace_back(item.input, item.refused);
  return refused;
}

// Folders are walked with their subfolders, in name order, names in the current folder as typed;
// files named are taken whatever their extension; what is not there is refused in its place, and
// so is each input of a clash, naming the others and the output.
TEST(batch_plan, found_planned_and_clashing) {
  temp_dir dir;
  std::filesystem::create_directories(dir / "p/sub");
  for (const char *name : {"p/b.wav", "p/a.WAV", "p/sub/c.wav", "p/notes.txt", "p/sub/d.wav.bak",
                           "hello.wav", "hello.WAV", "hello.Wav", "x.raw"})
    write_file(dir / name, {1});
  std::filesystem::create_directory_symlink(dir / "p", dir / "p/sub/loop");
  // Two names of one file are two inputs.
  std::filesystem::create_hard_link(dir / "p/b.wav", dir / "p/sub/b2.wav");
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  const batch_plan plan = make_batch_plan({"p", "x.raw", "missing", "p/b.wav"}, false);
  const batch_plan clashing = make_batch_plan({"hello.wav", "hello.WAV", "p/b.wav"}, false);
  const batch_plan three = make_batch_plan({"."}, false);
  const batch_plan folded = make_batch_plan({"p"}, true);
  std::filesystem::current_path(here);

  // p/b.wav is reached twice, and taken once; its second name is an input of its own; the link
  // to a folder is only noted.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"missing", ""},
      {"p/a.WAV", "p/a.GSM"},
      {"p/b.wav", "p/b.GSM"},
      {"p/sub/b2.wav", "p/sub/b2.GSM"},
      {"p/sub/c.wav", "p/sub/c.GSM"},
      {"p/sub/loop", ""},
      {"x.raw", "x.GSM"}};
  std::vector<std::pair<std::string, std::string>> planned;
  for (const batch_item &item : plan.items)
    planned.emplace_back(item.input, item.output);
  EXPECT_EQ(planned, expected);
  using refused = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(refusals(plan), (refused{{"missing", "No such file or folder!"}}));
  EXPECT_TRUE(plan.items[5].noted);
  EXPECT_EQ(plan.items[5].refused, "Not followed: a link to a folder.");
  EXPECT_EQ(plan.items[0].reason, no_such_place);

  EXPECT_EQ(refusals(clashing),
            (refused{{"hello.WAV", "Not converted: hello.wav gives the same output, hello.GSM!"},
                     {"hello.wav", "Not converted: hello.WAV gives the same output, hello.GSM!"}}));
  EXPECT_EQ(clashing.items[2].input, "p/b.wav");
  EXPECT_EQ(clashing.items[2].refused, "");
  EXPECT_EQ(clashing.items[0].reason, shared_output);
  EXPECT_EQ(refusals(three),
            (refused{{"hello.WAV", "Not converted: hello.Wav and hello.wav give the same output, "
                                   "hello.GSM!"},
                     {"hello.Wav", "Not converted: hello.WAV and hello.wav give the same output, "
                                   "hello.GSM!"},
                     {"hello.wav", "Not converted: hello.WAV and hello.Wav give the same output, "
                                   "hello.GSM!"}}));
  EXPECT_TRUE(refusals(folded).empty()); // a.GSM, b.GSM, sub/c.GSM differ in any case
}

TEST(batch_plan, folded_letter_case_clashes) {
  temp_dir dir;
  write_file(dir / "One.wav", {1});
  write_file(dir / "one.WAV", {1});
  EXPECT_TRUE(refusals(make_batch_plan({dir.path.string()}, false)).empty());
  EXPECT_EQ(refusals(make_batch_plan({dir.path.string()}, true)).size(), 2u);
}

// A name can forge no line: with a control character it is quoted and escaped as a shell reads
// it back; others are shown as they are.
TEST(batch_plan, names_with_controls_are_quoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.wav", "plain name.wav"},
      {"a\ncritical.wav: Done!", "'a'$'\\012''critical.wav: Done!'"},
      {"it's\r.wav", "'it'\\''s'$'\\015''.wav'"},
      {"\x1b[2J.wav", "$'\\033''[2J.wav'"},
      {"c1\xc2\x9b.wav", "'c1'$'\\302\\233''.wav'"},
      {"ends in c1\xc2\x85", "'ends in c1'$'\\302\\205'"},
      {"a\x1f.wav", "'a'$'\\037''.wav'"},
      {"del\x7f.wav", "'del'$'\\177''.wav'"},
      {"ends in a line end\n", "'ends in a line end'$'\\012'"},
      {"~?.wav", "~?.wav"},
      {"Приём.wav", "Приём.wav"},
  };
  for (const auto &[name, shown] : cases)
    EXPECT_EQ(quoted_name(name), shown) << shown;
}

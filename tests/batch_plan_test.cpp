// SPDX-License-Identifier: MIT
// The batch's plan (what is found, the outputs it derives, the clashes) and how it reads each
// run's messages into one line and a summary.
#include "batch_plan.h"

#include <gtest/gtest.h>
#include <sstream>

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

// The converter's own messages, read back: warnings kept, the description and percentages left
// out, the closing message last.
TEST(batch_plan, runs_read_from_their_messages) {
  const std::string names = "TUNSKEL - WAV to GSM 06.10 converter\n\nConverting: in dir/a.wav\n    "
                            "    to: in dir/a.GSM\n\n";
  const struct {
    std::string messages;
    int status;
    const char *said;
    const char *closing;
  } cases[] = {
      {names + "Input file is a 2-channel, 44100 Hz, 16-bit WAV.\n\nWARNING: downsampling to 8 "
               "kHz results in poor quality!\n\n  0%\r 50%\r100%\rDone!\n\n",
       0, "WARNING: downsampling to 8 kHz results in poor quality! Done!", "Done!"},
      {names + "Input file is a 1-channel, 8000 Hz, 16-bit WAV.\n\n  0%\r 99%\rWARNING: WAV data "
               "is shorter than its header says!\n\nDone!\n\n",
       0, "WARNING: WAV data is shorter than its header says! Done!", "Done!"},
      {names + "Unknown WAV format!\n\n", 1, "Unknown WAV format!", "Unknown WAV format!"},
      {names + "Input file is a 1-channel, 8000 Hz, 16-bit WAV.\n\n  0%\r 40%\rIncorrect WAV "
               "file size!\n\n",
       1, "Incorrect WAV file size!", "Incorrect WAV file size!"},
      {names + "Input file is a 1-channel, 8000 Hz, 16-bit WAV.\n\n  0%\r 40%\r", -1,
       "Ended by SIGXFSZ (File size limit exceeded)!",
       "Ended by SIGXFSZ (File size limit exceeded)!"},
      {"", 1, "No closing message!", "No closing message!"},
      // As Windows prints it.
      {"TUNSKEL - WAV to GSM 06.10 converter\r\n\r\nConverting: in dir/a.wav\r\n        to: in "
       "dir/a.GSM\r\n\r\nInput file is a 1-channel, 8000 Hz, 16-bit WAV.\r\n\r\n  0%\r100%\rDone!"
       "\r\n\r\n",
       0, "Done!", "Done!"},
  };
  for (const auto &c : cases) {
    const batch_result r = read_run("in dir/a.wav", "in dir/a.GSM", c.messages, c.status,
                                    c.status < 0 ? "SIGXFSZ (File size limit exceeded)" : "");
    EXPECT_EQ(r.converted, c.status == 0) << c.said;
    EXPECT_EQ(r.said, c.said);
    EXPECT_EQ(r.closing, c.closing);
  }
}

TEST(batch_plan, summary_counts_the_reasons) {
  const batch_result done{true, "Done!", "Done!"};
  const batch_result unknown{false, "Unknown WAV format!", "Unknown WAV format!"};
  const batch_result header{false, "Can't read WAV header!", "Can't read WAV header!"};
  EXPECT_EQ(batch_summary({done, unknown, done, header, unknown}),
            "2 converted, 3 refused (2 Unknown WAV format!, 1 Can't read WAV header!).");
  EXPECT_EQ(batch_summary({done}), "1 converted, 0 refused.");
}

// The batch's advice for each of the converter's refusals is the README's, word for word: its
// table's last column, without the markup, "the same sox command" being the one above it.
TEST(batch_plan, advice_is_the_readme_s) {
  const bytes readme = read_file(TUNSKEL_README);
  std::istringstream lines(std::string(readme.begin(), readme.end()));
  std::string same_command;
  int rows = 0;
  std::string line;
  while (std::getline(lines, line) && line != "| message | what it means | what to do |") {
  }
  for (; std::getline(lines, line) && !line.empty();) {
    if (!line.starts_with("| `"))
      continue;
    const std::string message = line.substr(3, line.find('`', 3) - 3);
    std::string advice = line.substr(line.rfind(" | ") + 3);
    advice.erase(advice.size() - 2); // " |"
    const std::size_t see = advice.find("; see [");
    if (see != std::string::npos)
      advice.erase(see);
    std::erase(advice, '`');
    const std::size_t sox = advice.find("sox odd.wav");
    if (sox != std::string::npos)
      same_command = advice.substr(sox);
    if (advice == "the same sox command")
      advice = same_command;
    const std::string *batch = advice_for_message(message);
    ASSERT_NE(batch, nullptr) << message;
    EXPECT_EQ(*batch, advice) << message;
    ++rows;
  }
  EXPECT_GE(rows, 13);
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
      {"Приём.wav", "Приём.wav"},
  };
  for (const auto &[name, shown] : cases)
    EXPECT_EQ(quoted_name(name), shown) << shown;
}

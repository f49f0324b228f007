// SPDX-License-Identifier: MIT
// The batch's report: each run read into its line from its messages, the lines in the plan's
// order, the summary and the advice.
#include "batch/batch_report.h"

#include <gtest/gtest.h>
#include <sstream>

#include "test_support.h"

// The converter's own messages, read back: warnings kept, the description and percentages left
// out, the closing message last.
TEST(batch_report, runs_read_from_their_messages) {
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

// The kinds of refusal come in one order, whatever the order met; a kind of no table (a signal)
// after the others.
TEST(batch_report, summary_counts_the_reasons_in_one_order) {
  const batch_result done{true, "Done!", "Done!"};
  const batch_result unknown{false, "Unknown WAV format!", "Unknown WAV format!"};
  const batch_result header{false, "Can't read WAV header!", "Can't read WAV header!"};
  const batch_result clash{false, "Not converted: ...", shared_output};
  const batch_result killed{false, "Ended by SIGKILL (Killed)!", "Ended by SIGKILL (Killed)!"};
  const std::string expected = "2 converted, 5 refused (1 Can't read WAV header!, 2 Unknown WAV "
                               "format!, 1 Another input gives the same output!, 1 Ended by "
                               "SIGKILL (Killed)!).";
  EXPECT_EQ(batch_summary({done, unknown, done, header, unknown, clash, killed}), expected);
  EXPECT_EQ(batch_summary({killed, clash, unknown, header, done, unknown, done}), expected);
  EXPECT_EQ(batch_summary({done}), "1 converted, 0 refused.");
}

// A conversion the user stopped says what became of its earlier output, and counts as stopped.
TEST(batch_report, a_stopped_run_tells_its_earlier_output) {
  const std::pair<earlier_output, std::string> cases[] = {
      {earlier_output::none, "Stopped: nothing was made."},
      {earlier_output::kept, "Stopped: the earlier output is kept."},
      {earlier_output::removed, "Stopped: the earlier output is lost: its name was removed!"},
      {earlier_output::replaced, "Stopped: the earlier output is lost: another file has its name!"},
      {earlier_output::changed, "Stopped: the earlier output is lost: it was written over!"},
  };
  for (const auto &[earlier, said] : cases) {
    const batch_result r = stopped_run(earlier);
    EXPECT_EQ(r.said, said);
    EXPECT_EQ(batch_summary({r}), "0 converted, 1 refused (1 Stopped!).") << said;
  }
}

// The README's two tables of refusals, the converter's and the batch's: their messages in the
// summary's order, and every advice the batch gives in the row of its message ("the same sox
// command" being the one above it).
TEST(batch_report, advice_is_the_readme_s) {
  const bytes readme = read_file(TUNSKEL_README);
  std::istringstream lines(std::string(readme.begin(), readme.end()));
  std::vector<std::string> kinds;
  std::string same_command;
  std::string line;
  bool in_table = false;
  while (std::getline(lines, line)) {
    if (line == "| message | what it means | what to do |" ||
        line == "| line | what it means | what to do |") {
      in_table = true;
      continue;
    }
    in_table = in_table && !line.empty();
    if (!in_table || !line.starts_with("| `"))
      continue;
    const std::string first = line.substr(0, line.find(" | ", 2));
    // The summary's name of a line, when the line says more: "`Not converted: ...` (`Not a
    // file!`)".
    const std::size_t named = first.find("(`");
    const std::size_t from = named == std::string::npos ? 3 : named + 2;
    const std::string message = first.substr(from, first.find('`', from) - from);
    std::string advice = line.substr(line.rfind(" | ") + 3);
    std::erase(advice, '`');
    const std::size_t sox = advice.find("[ -e 'odd-plain.wav' ] || sox 'odd.wav' -e signed");
    if (sox != std::string::npos)
      same_command = advice.substr(sox, advice.find("'odd-plain.wav'", sox + 20) + 15 - sox);
    for (std::size_t at; (at = advice.find("the same sox command")) != std::string::npos;)
      advice.replace(at, 20, same_command);
    kinds.push_back(message);
    const std::vector<std::string> texts = advice_texts(message);
    EXPECT_FALSE(texts.empty()) << message;
    for (const std::string &text : texts)
      EXPECT_NE(advice.find(text), std::string::npos) << message << ": " << text;
    // And every command the README gives for it is one the batch gives.
    const auto commands_in = [](const std::string &text) {
      std::size_t n = 0;
      for (const char *start : {"[ -e ", "ffmpeg -n "})
        for (std::size_t at = 0; (at = text.find(start, at)) != std::string::npos; ++at)
          ++n;
      return n;
    };
    std::size_t given = 0;
    for (const std::string &text : texts)
      given += commands_in(text);
    EXPECT_EQ(commands_in(advice), given) << message;
  }
  EXPECT_EQ(kinds, refusal_kinds());
}

namespace {

// A refused item of a plan, as the batch has it once its run is read.
batch_item refused_item(const std::string &input, const std::string &output) {
  batch_item item;
  item.input = input;
  item.output = output;
  item.base = input;
  return item;
}

batch_result refused_with(const std::string &message) {
  return {false, message, message};
}

} // namespace

// The advice names the files, follows what a look at them tells, gives each mend a free name of
// its own beside its input (for the shell, or for cmd), and comes in the summary's order.
TEST(batch_report, advice_follows_the_files) {
  temp_dir dir;
  std::filesystem::create_directories(dir / "in dir/locked");
  const bytes riff = {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  for (const char *name :
       {"in dir/wide.wav", "in dir/it's.WAV", "in dir/-dash.wav", "in dir/taken.wav",
        "in dir/taken-plain.wav", "in dir/slow.wav", "in dir/taken.GSM"})
    write_file(dir / name, riff);
  write_file(dir / "in dir/taken-plain-2.GSM", {1});
  write_file(dir / "in dir/song.wav", {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  write_file(dir / "in dir/cut.wav", {'R', 'I', 'F'});
  // Empty, it may yet be cut short; one byte that is not R is no WAV start.
  write_file(dir / "in dir/empty.wav", {});
  write_file(dir / "in dir/x.wav", {'X'});
  write_file(dir / "in dir/sound.GSM", riff);
  // The converter writes over any output but one that starts RIFF, a size, WAVE: not over
  // wave.GSM, but over RIFF alone, RIFF...WAV, RIFF...WAVX, RIFF...AVI, RIFX...WAVE.
  write_file(dir / "in dir/wave.GSM", {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'E'});
  write_file(dir / "in dir/four.GSM", {'R', 'I', 'F', 'F'});
  write_file(dir / "in dir/short.GSM", {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V'});
  write_file(dir / "in dir/wavx.GSM", {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'X'});
  write_file(dir / "in dir/avi.GSM", {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'A', 'V', 'I', ' '});
  write_file(dir / "in dir/rifx.GSM", {'R', 'I', 'F', 'X', 1, 0, 0, 0, 'W', 'A', 'V', 'E'});
  write_file(dir / "in dir/plain.GSM", {1, 2, 3, 4, 5});
  write_file(dir / "in dir/odd.wav", {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'X'});
  write_file(dir / "in dir/locked/a.wav", riff);
  // Big-endian and 64-bit WAV files are for sox; a start one letter off RIFF is no WAV at all.
  for (const char *name : {"in dir/Wide.WAV", "in dir/.wav", "in dir/b.wav", "in dir/bare"})
    write_file(dir / name, riff);
  write_file(dir / "in dir/big.wav", {'R', 'I', 'F', 'X', 1, 0, 0, 0, 'W', 'A', 'V', 'E'});
  write_file(dir / "in dir/huge.wav", {'R', 'F', '6', '4', 1, 0, 0, 0, 'W', 'A', 'V', 'E'});
  write_file(dir / "in dir/xiff.wav", {'X', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'E'});
  const std::string d = dir / "in dir";
  const std::vector<batch_item> items = {
      refused_item(d + "/-dash.wav", d + "/-dash.GSM"),
      refused_item(d + "/avi.wav", d + "/avi.GSM"),
      refused_item(d + "/cut.wav", d + "/cut.GSM"),
      refused_item(d + "/empty.wav", d + "/empty.GSM"),
      refused_item(d + "/x.wav", d + "/x.GSM"),
      refused_item(d + "/four.wav", d + "/four.GSM"),
      refused_item(d + "/gone.wav", d + "/gone.GSM"),
      refused_item(d + "/it's.WAV", d + "/it's.GSM"),
      refused_item(d + "/locked/a.wav", d + "/locked/a.GSM"),
      refused_item(d + "/odd.wav", d + "/odd.GSM"),
      refused_item(d + "/plain.wav", d + "/plain.GSM"),
      refused_item(d + "/rifx.wav", d + "/rifx.GSM"),
      refused_item(d + "/short.wav", d + "/short.GSM"),
      refused_item(d + "/slow.wav", d + "/slow.GSM"),
      refused_item(d + "/song.wav", d + "/song.GSM"),
      refused_item(d + "/sound.wav", d + "/sound.GSM"),
      refused_item(d + "/taken.wav", d + "/taken.GSM"),
      refused_item(d + "/wave.wav", d + "/wave.GSM"),
      refused_item(d + "/wavx.wav", d + "/wavx.GSM"),
      refused_item(d + "/wide.wav", d + "/wide.GSM"),
      refused_item(d + "/Wide.WAV", d + "/Wide.GSM"),
      refused_item(d + "/.wav", d + "/.wav.GSM"),
      refused_item(d + "/b.wav", d + "/b.GSM"),
      refused_item(d + "/bare", d + "/bare.GSM"),
      refused_item(d + "/big.wav", d + "/big.GSM"),
      refused_item(d + "/huge.wav", d + "/huge.GSM"),
      refused_item(d + "/xiff.wav", d + "/xiff.GSM"),
  };
  const std::vector<batch_result> results = {
      refused_with("Unknown WAV format!"),
      refused_with("Can't create outfile!"),
      refused_with("Can't read WAV header!"),
      refused_with("Can't read WAV header!"),
      refused_with("Can't read WAV header!"),
      refused_with("Can't create outfile!"),
      refused_with("Can't open infile!"),
      refused_with("The number of bits per sample must be 8 or 16!"),
      refused_with("Can't create outfile!"),
      refused_with("Unknown WAV format!"),
      refused_with("Can't create outfile!"),
      refused_with("Can't create outfile!"),
      refused_with("Can't create outfile!"),
      refused_with("Sampling rate of the WAV must be 8 kHz or greater!"),
      refused_with("Unknown WAV format!"),
      refused_with("Can't create outfile!"),
      refused_with("Unknown WAV format!"),
      refused_with("Can't create outfile!"),
      refused_with("Can't create outfile!"),
      refused_with("Unknown WAV format!"),
      refused_with("Unknown WAV format!"),
      refused_with("Unknown WAV format!"),
      refused_with("Unknown WAV format!"),
      refused_with("Unknown WAV format!"),
      refused_with("Unknown WAV format!"),
      refused_with("Unknown WAV format!"),
      refused_with("Unknown WAV format!"),
  };
  const bool root = geteuid() == 0;
  if (!root)
    chmod((d + "/locked").c_str(), 0555);
  const batch_plan plan{items};
  const std::vector<std::string> shell = batch_advice(plan, results, false);
  const std::vector<std::string> cmd = batch_advice(plan, results, true);
  chmod((d + "/locked").c_str(), 0755);
  const std::string q = "'" + d;
  std::vector<std::string> expected = {
      "For \"Can't open infile!\" (" + d + "/gone.wav): it is not there: check the name",
  };
  if (!root)
    expected.push_back("For \"Can't create outfile!\" (" + d +
                       "/locked): the user running the conversion may not make files in this "
                       "folder: give that user the right to write in it, or give another output "
                       "folder (-o FOLDER to a batch)");
  expected.push_back("For \"Can't create outfile!\" (" + d + "/sound.GSM, " + d +
                     "/wave.GSM): the output's name holds a WAV file, which is never written "
                     "over: move that file away, or give another output name or folder (-o "
                     "FOLDER to a batch)");
  expected.push_back("For \"Can't create outfile!\" (" + d + "/avi.GSM, " + d + "/four.GSM, " +
                     (root ? d + "/locked/a.GSM, " : "") + d + "/plain.GSM, " + d + "/rifx.GSM, " +
                     d + "/short.GSM, " + d + "/wavx.GSM): give another output name or folder");
  const std::string plain = "re-save it plainly with sox beside it, under a name of its own, "
                            "which can then be converted:";
  const std::string options = " -e signed-integer -b 16 -c 1 ";
  const std::string not_wav = "it is not a WAV file at all (it does not start RIFF...WAVE); if it "
                              "holds sound of another kind (an MP3), ffmpeg re-saves it as WAV "
                              "beside it, which can then be converted:";
  const std::string at_8000 =
      "re-save it at 8000 Hz with sox beside it, under a name of its own, which can then be "
      "converted:";
  for (const std::string &line : std::vector<std::string>{
           "For \"Can't read WAV header!\": " + not_wav,
           "    ffmpeg -n -i " + q + "/x.wav' -ac 1 -c:a pcm_s16le " + q + "/x-plain.wav'",
           "For \"Can't read WAV header!\" (" + d + "/cut.wav, " + d +
               "/empty.wav): the file is cut short: make or copy it again",
           "For \"Unknown WAV format!\": " + not_wav,
           "    ffmpeg -n -i " + q + "/odd.wav' -ac 1 -c:a pcm_s16le " + q + "/odd-plain.wav'",
           "    ffmpeg -n -i " + q + "/song.wav' -ac 1 -c:a pcm_s16le " + q + "/song-plain.wav'",
           "    ffmpeg -n -i " + q + "/xiff.wav' -ac 1 -c:a pcm_s16le " + q + "/xiff-plain.wav'",
           "For \"Unknown WAV format!\": " + plain,
           "    [ -e " + q + "/-dash-plain.wav' ] || sox " + q + "/-dash.wav'" + options + q +
               "/-dash-plain.wav'",
           "    [ -e " + q + "/taken-plain-3.wav' ] || sox " + q + "/taken.wav'" + options + q +
               "/taken-plain-3.wav'",
           "    [ -e " + q + "/wide-plain.wav' ] || sox " + q + "/wide.wav'" + options + q +
               "/wide-plain.wav'",
           // Another case of a name taken is taken on a folder that ignores case.
           "    [ -e " + q + "/Wide-plain-2.wav' ] || sox " + q + "/Wide.WAV'" + options + q +
               "/Wide-plain-2.wav'",
           "    [ -e " + q + "/.wav-plain.wav' ] || sox " + q + "/.wav'" + options + q +
               "/.wav-plain.wav'",
           "    [ -e " + q + "/b-plain.wav' ] || sox " + q + "/b.wav'" + options + q +
               "/b-plain.wav'",
           "    [ -e " + q + "/bare-plain.wav' ] || sox " + q + "/bare'" + options + q +
               "/bare-plain.wav'",
           "    [ -e " + q + "/big-plain.wav' ] || sox " + q + "/big.wav'" + options + q +
               "/big-plain.wav'",
           "    [ -e " + q + "/huge-plain.wav' ] || sox " + q + "/huge.wav'" + options + q +
               "/huge-plain.wav'",
           "For \"The number of bits per sample must be 8 or 16!\": " + plain,
           "    [ -e " + q + "/it'\\''s-plain.wav' ] || sox " + q + "/it'\\''s.WAV'" + options + q +
               "/it'\\''s-plain.wav'",
           "For \"Sampling rate of the WAV must be 8 kHz or greater!\": " + at_8000,
           "    [ -e " + q + "/slow-plain.wav' ] || sox " + q +
               "/slow.wav' -r 8000 -e "
               "signed-integer -b 16 " +
               q + "/slow-plain.wav'"})
    expected.push_back(line);
  EXPECT_EQ(shell, expected);
  // For cmd: the same, each mend in its form; a name that starts with '-' is no option.
  ASSERT_EQ(cmd.size(), shell.size());
  const std::string w = "\"" + d;
  EXPECT_EQ(cmd[cmd.size() - 13], "    if not exist " + w + "/-dash-plain.wav\" sox " + w +
                                      "/-dash.wav\"" + options + w + "/-dash-plain.wav\"");
  EXPECT_EQ(cmd.back(), "    if not exist " + w + "/slow-plain.wav\" sox " + w +
                            "/slow.wav\" -r 8000 -e signed-integer -b 16 " + w +
                            "/slow-plain.wav\"");
  // A name beside the current folder's file that starts with '-' is made no option.
  write_file(dir / "-x.wav", riff);
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  const std::vector<std::string> dashed = batch_advice(
      {{refused_item("-x.wav", "-x.GSM")}}, {refused_with("Unknown WAV format!")}, false);
  std::filesystem::current_path(here);
  EXPECT_EQ(dashed.back(),
            "    [ -e './-x-plain.wav' ] || sox './-x.wav'" + options + "'./-x-plain.wav'");
}

namespace {

const std::string converted_names = "Converting: a.wav\n        to: a.GSM\n\n";

run_end ended(int status, const std::string &ended_by, const std::string &printed,
              earlier_output earlier) {
  run_end end;
  end.status = status;
  end.ended_by = ended_by;
  end.printed = printed;
  end.input = "a.wav";
  end.output = "a.GSM";
  end.earlier = earlier;
  return end;
}

} // namespace

// A run that ended is read from what it printed, unless the request to stop ended it; what became
// of an earlier output is told of a run that did not convert, as it is found now.
TEST(batch_report, an_ended_run_tells_how_it_ended) {
  const std::string done = converted_names + "Done!\n\n";
  const std::string refused = converted_names + "Unknown WAV format!\n\n";
  const struct {
    run_end end;
    bool by_stop;
    bool converted;
    std::string said;
    std::string closing;
  } cases[] = {
      {ended(0, "", done, earlier_output::none), false, true, "Done!", "Done!"},
      {ended(0, "", done, earlier_output::changed), false, true, "Done!", "Done!"},
      {ended(1, "", refused, earlier_output::none), false, false, "Unknown WAV format!",
       "Unknown WAV format!"},
      {ended(1, "", refused, earlier_output::kept), false, false,
       "Unknown WAV format! The earlier output is kept.", "Unknown WAV format!"},
      {ended(1, "", refused, earlier_output::removed), false, false,
       "Unknown WAV format! The earlier output is lost: its name was removed!",
       "Unknown WAV format!"},
      {ended(1, "", refused, earlier_output::replaced), false, false,
       "Unknown WAV format! The earlier output is lost: another file has its name!",
       "Unknown WAV format!"},
      {ended(1, "", refused, earlier_output::changed), false, false,
       "Unknown WAV format! The earlier output is lost: it was written over!",
       "Unknown WAV format!"},
      // A status of 0 from a run a signal ended is no conversion.
      {ended(0, "SIGKILL (Killed)", converted_names, earlier_output::kept), false, false,
       "Ended by SIGKILL (Killed)! The earlier output is kept.", "Ended by SIGKILL (Killed)!"},
      {ended(-1, "SIGINT (Interrupt)", converted_names, earlier_output::kept), true, false,
       "Stopped: the earlier output is kept.", "Stopped!"},
      // Names it was not given are no header of its: nothing it printed is read.
      {ended(1, "", "Converting: b.wav\n        to: b.GSM\n\nUnknown WAV format!\n\n",
             earlier_output::none),
       false, false, "No closing message!", "No closing message!"},
  };
  for (const auto &c : cases) {
    const batch_result r = ended_run(c.end, c.by_stop);
    EXPECT_EQ(r.converted, c.converted) << c.said;
    EXPECT_EQ(r.said, c.said);
    EXPECT_EQ(r.closing, c.closing) << c.said;
    EXPECT_FALSE(r.noted) << c.said;
  }
}

TEST(batch_report, files_left_on_a_stop_are_counted) {
  EXPECT_EQ(left_on_stop(1), "Stopped before it was started: 1 file.\n");
  EXPECT_EQ(left_on_stop(2), "Stopped before they were started: 2 files.\n");
}

// Each file's line comes once every file before it has its own, so in the plan's order; one never
// started has none; on a console each is padded over the live line, which counts the files done
// while any is left. Every call prints what is due, nothing included.
TEST(batch_report, lines_come_in_the_plan_s_order) {
  batch_plan plan;
  for (const char *name : {"a.wav", "b\n.wav", "c.wav"}) {
    batch_item item;
    item.input = name;
    plan.items.push_back(item);
  }
  const batch_result done{true, "Done!", "Done!"};
  const batch_result left{false, "", not_started_on_stop};
  const std::string padded_a = "a.wav: Done!" + std::string(20, ' ') + "\n";
  const struct {
    bool console;
    std::size_t item;
    batch_result result;
    std::string printed;
  } steps[] = {
      {false, 1, done, ""},
      {false, 0, done, "a.wav: Done!\n'b'$'\\012''.wav': Done!\n"},
      {false, 2, left, ""},
      {true, 0, done, padded_a + "1 of 3 done\r"},
      {true, 2, done, "2 of 3 done\r"},
      {true,
       1,
       {false, "Unknown WAV format! That is a long line indeed.", "Unknown WAV format!"},
       "'b'$'\\012''.wav': Unknown WAV format! That is a long line indeed.\nc.wav: Done!" +
           std::string(20, ' ') + "\n"},
  };
  std::vector<std::string> printed;
  batch_lines plain(plan, false, [&](const std::string &text) { printed.push_back(text); });
  batch_lines console(plan, true, [&](const std::string &text) { printed.push_back(text); });
  for (const auto &step : steps) {
    printed.clear();
    batch_lines &lines = step.console ? console : plain;
    lines.record(step.item, step.result);
    lines.print_lines();
    EXPECT_EQ(printed, std::vector<std::string>{step.printed}) << step.item;
  }
  EXPECT_EQ(plain.results[2].closing, not_started_on_stop);
}

// Refused by the plan, a file's line is its refusal, counted under its reason; one only noted is
// neither converted nor refused.
TEST(batch_report, the_plan_s_refusals_are_recorded) {
  batch_plan plan;
  plan.items.resize(3);
  plan.items[0].refused = "Not converted: a FIFO, not a file!";
  plan.items[0].reason = not_a_file;
  plan.items[2].refused = "Not followed: a link to a folder.";
  plan.items[2].noted = true;
  batch_lines lines(plan, false, [](const std::string &) {});
  lines.record_refusals();
  EXPECT_EQ(lines.done, 2u);
  EXPECT_EQ(lines.finished, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lines.results[0].said, "Not converted: a FIFO, not a file!");
  lines.record(1, {true, "Done!", "Done!"});
  EXPECT_EQ(batch_summary(lines.results),
            "1 converted, 1 refused (1 Not a file!); 1 link to a folder not followed.");
}

// SPDX-License-Identifier: MIT
// Entry point of tunskel-batch: every WAV file in folders converted by the converter beside it,
// as many at once as there are cores, one line per file and a summary.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "batch/batch_plan.h"
#include "batch/batch_report.h"
#include "batch/batch_runner.h"
#include "core/command_line.h"
#include "platform/children.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace {

const char banner[] = "TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records\n\n";
const char usage[] = "Usage: tunskel-batch [-o FOLDER] [FOLDER|FILE]...\n\n";
const char none_found[] = "No WAV files found.\n\n";
const std::string cant_run = "Can't run the converter ";
const char no_converter[] = "Can't find the folder this program is in, where the converter is!\n\n";
const char summary_line[] = "\n%s\n\n";

// The places and the output folder of the command line; false for a usage error: an option
// other than -o FOLDER (or --output FOLDER) that is no existing file, or an empty FOLDER (a
// script's unset variable, which must not put the outputs beside the inputs instead).
bool read_places(const std::vector<std::string> &args, std::vector<std::string> &places,
                 std::string &output_folder) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    platform_entry there;
    if (arg == "-o" || arg == "--output") {
      if (++i == args.size() || args[i].empty())
        return false;
      output_folder = args[i];
    } else if (arg.size() > 1 && arg[0] == '-' && !platform_look_at_place(arg, there)) {
      return false;
    } else {
      places.push_back(arg);
    }
  }
  if (places.empty())
    places.emplace_back(".");
  return true;
}

// What each finished file's line, and the live line, print: at once, also into a pipe.
void print_now(const std::string &text) {
  platform_print(stdout, text);
  std::fflush(stdout);
}

// The summary, and what to do about each kind of refusal met.
void print_ending(const batch_plan &plan, const std::vector<batch_result> &results) {
  std::printf(summary_line, batch_summary(results).c_str());
  const std::vector<std::string> advice = batch_advice(plan, results, platform_shell_is_cmd());
  for (const std::string &line : advice)
    platform_print(stdout, line + "\n");
  if (!advice.empty())
    std::fputs("\n", stdout);
}

// Converts what `plan` does not refuse, printing a line for each file and the summary. False when
// the converter could not be run at all.
bool run_batch(const batch_plan &plan, const std::string &converter, batch_lines &lines) {
  lines.record_refusals();
  lines.print_lines();
  // An interruption ends every run, and each gives its own output up as a single run does; one
  // from the user lets those end first, and the report is made of what they did.
  platform_catch_interruptions(platform_end_children);
  platform_catch_stop_requests();
  std::vector<made_folder> made; // for outputs, of which those where none landed are removed
  batch_runner runner = system_runner(plan, converter, made);
  const bool ran = convert_all(runner, lines);
  remove_unused_folders(made);
  if (!ran) {
    platform_release_interruptions();
    platform_print(stdout, cant_run + shown_name(converter) + "!\n\n");
    return false;
  }
  print_ending(plan, lines.results);
  return true;
}

// The places, the output folder and the converter the command line gives; false, with `status`
// set, when no batch is to run: the help or the version answered, or an error told.
bool read_command_line(int argc, char **argv, std::vector<std::string> &places,
                       std::string &output_folder, std::string &converter, int &status) {
  // Any number of names, none included, is a command line here: only the help and the version
  // are answered, and those come alone.
  std::vector<std::string> args;
  if (!command_line_accepted(argc, argv, banner, usage, name_count::any, args, status))
    return false;
  status = 1;
  if (!read_places(args, places, output_folder)) {
    std::fputs(usage, stdout);
    return false;
  }
  converter = platform_program_beside("tunskel", args[0]);
  if (converter.empty()) {
    std::fputs(no_converter, stdout);
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  int status = 0;
  std::vector<std::string> places;
  std::string output_folder;
  std::string converter;
  if (!read_command_line(argc, argv, places, output_folder, converter, status))
    return status;
  platform_allow_waiting_for_children();
  const batch_plan plan = make_batch_plan(places, platform_names_fold_case(), output_folder);
  if (plan.items.empty()) {
    std::fputs(none_found, stdout);
    return 0;
  }
  batch_lines lines(plan, platform_stdout_is_console(), print_now);
  if (!run_batch(plan, converter, lines))
    return 1;
  if (platform_stop_requested()) // as a shell expects of a program it interrupted
    platform_end_by_stop_request();
  platform_release_interruptions();
  return std::all_of(lines.results.begin(), lines.results.end(),
                     [](const batch_result &r) { return r.converted || r.noted; })
             ? 0
             : 1;
}

// SPDX-License-Identifier: MIT
// Entry point of tunskel-batch: every WAV file in folders converted by the converter beside it,
// as many at once as there are cores, one line per file and a summary.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "batch_plan.h"
#include "command_line.h"
#include "platform.h"

namespace {

const char banner[] = "TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records\n\n";
const char usage[] = "Usage: tunskel-batch [-o FOLDER] [FOLDER|FILE]...\n\n";
const char none_found[] = "No WAV files found.\n\n";
const std::string cant_run = "Can't run the converter ";
const char no_converter[] = "Can't find the folder this program is in, where the converter is!\n\n";
const char not_started[] = "Not converted: the converter could not be run!";
const char end_lost[] = "Not converted: how the conversion ended was lost!";
const char live_line[] = "%zu of %zu done\r";
const char summary_line[] = "\n%s\n\n";

// The conversions of a plan, and the lines that tell each one's end in the plan's order, so that
// a log reads the same whatever finished first.
struct batch_run {
  const batch_plan &plan;
  bool console = false;
  std::vector<batch_result> results;
  std::vector<bool> finished;
  std::size_t shown = 0; // items whose lines are printed
  std::size_t done = 0;  // items finished

  explicit batch_run(const batch_plan &p)
      : plan(p), results(p.items.size()), finished(p.items.size()) {}

  void record(std::size_t item, const batch_result &result) {
    results[item] = result;
    finished[item] = true;
    ++done;
  }

  void print_lines() {
    for (; shown < plan.items.size() && finished[shown]; ++shown) {
      std::string line = quoted_name(plan.items[shown].input) + ": " + results[shown].said;
      if (console) // over the live line
        line.resize(std::max<std::size_t>(line.size(), 32), ' ');
      platform_print(stdout, line + "\n");
    }
    if (console && done < plan.items.size())
      std::printf(live_line, done, plan.items.size());
    std::fflush(stdout);
  }
};

// Runs the converter on every item not refused, as many at once as there are cores. False when
// not even the first could be started.
bool convert_all(batch_run &run, const std::string &converter) {
  const batch_plan &plan = run.plan;
  const std::size_t at_once = std::clamp<std::size_t>(platform_cores(), 1, platform_most_children);
  std::vector<platform_child> children;
  std::vector<std::size_t> child_item;
  std::size_t next = 0;
  bool startable = true;
  bool started_any = false;
  for (;;) {
    for (; startable && next < plan.items.size() && children.size() < at_once; ++next) {
      if (!plan.items[next].refused.empty())
        continue;
      platform_child child;
      const batch_item &item = plan.items[next];
      make_output_folders(item); // where one cannot be made, the converter says so
      startable = platform_start_program({converter, item.run_as, item.output}, child);
      if (!startable)
        break;
      started_any = true;
      children.push_back(child);
      child_item.push_back(next);
    }
    if (children.empty())
      break;
    platform_child_end end;
    const std::size_t ended = platform_wait_child(children, end);
    if (ended >= children.size()) { // none can be waited for any more
      for (const std::size_t item : child_item)
        run.record(item, {false, end_lost, end_lost});
      break;
    }
    const std::size_t item = child_item[ended];
    run.record(item, read_run(plan.items[item], end.printed, end.status, end.ended_by));
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(ended));
    child_item.erase(child_item.begin() + static_cast<std::ptrdiff_t>(ended));
    run.print_lines();
  }
  if (!started_any && !startable)
    return false;
  // What could not be started once the converter was gone is listed as not converted.
  for (std::size_t item = 0; item < plan.items.size(); ++item)
    if (!run.finished[item])
      run.record(item, {false, not_started, not_started});
  run.print_lines();
  return true;
}

// The places and the output folder of the command line; false for a usage error: an option
// other than -o FOLDER (or --output FOLDER) that is no existing file.
bool read_places(const std::vector<std::string> &args, std::vector<std::string> &places,
                 std::string &output_folder) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &arg = args[i];
    platform_entry there;
    if (arg == "-o" || arg == "--output") {
      if (++i == args.size())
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

} // namespace

int main(int argc, char **argv) {
  int status = 0;
  // Any number of names, none included, is a command line here: only the help and the version
  // are answered, and those come alone.
  std::vector<std::string> args;
  if (!command_line_accepted(argc, argv, banner, usage, name_count::any, args, status))
    return status;
  std::vector<std::string> places;
  std::string output_folder;
  if (!read_places(args, places, output_folder)) {
    std::fputs(usage, stdout);
    return 1;
  }
  const std::string converter = platform_program_beside("tunskel", args[0]);
  if (converter.empty()) {
    std::fputs(no_converter, stdout);
    return 1;
  }
  platform_allow_waiting_for_children();
  const batch_plan plan = make_batch_plan(places, platform_names_fold_case(), output_folder);
  if (plan.items.empty()) {
    std::fputs(none_found, stdout);
    return 0;
  }

  batch_run run(plan);
  run.console = platform_stdout_is_console();
  for (std::size_t item = 0; item < plan.items.size(); ++item)
    if (!plan.items[item].refused.empty())
      run.record(item, refused_run(plan.items[item]));
  run.print_lines();
  // An interruption ends every run, and each gives its own output up as a single run does.
  platform_catch_interruptions(platform_end_children);
  const bool ran = convert_all(run, converter);
  platform_release_interruptions();
  if (!ran) {
    platform_print(stdout, cant_run + shown_name(converter) + "!\n\n");
    return 1;
  }
  std::printf(summary_line, batch_summary(run.results).c_str());
  const std::vector<std::string> advice = batch_advice(plan, run.results, platform_shell_is_cmd());
  for (const std::string &line : advice)
    platform_print(stdout, line + "\n");
  if (!advice.empty())
    std::fputs("\n", stdout);
  return std::all_of(run.results.begin(), run.results.end(),
                     [](const batch_result &r) { return r.converted || r.noted; })
             ? 0
             : 1;
}

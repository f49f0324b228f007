// SPDX-License-Identifier: MIT
// Entry point of tunskel-batch: every WAV file in folders converted by the converter beside it,
// as many at once as there are cores, one line per file and a summary.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_plan.h"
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
const char not_started[] = "Not converted: the converter could not be run!";
const char end_lost[] = "Not converted: how the conversion ended was lost!";
const char live_line[] = "%zu of %zu done\r";
const char not_started_one[] = "Stopped before it was started: %zu file.\n";
const char not_started_many[] = "Stopped before they were started: %zu files.\n";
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
      if (results[shown].said.empty()) // never started, counted on a line of their own
        continue;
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

// A conversion running, and what it was started with.
struct running {
  std::size_t item;
  std::unique_ptr<batch_start> start;
};

// Runs the converter on every item not refused, as many at once as there are cores. A conversion
// that cannot be started is that file's refusal alone; one refused for want of processes is
// started again once another has ended. False when none could be started at all.
bool convert_all(batch_run &run, const std::string &converter, std::vector<made_folder> &made) {
  const batch_plan &plan = run.plan;
  const std::size_t at_once = std::clamp<std::size_t>(platform_cores(), 1, platform_most_children);
  std::vector<platform_child> children;
  std::vector<running> runs;
  std::size_t next = 0;
  bool started_any = false;
  bool failed_any = false;
  for (;;) {
    // Until one ends, when the system had no process to spare.
    bool wait = false;
    for (; !wait && next < plan.items.size() && children.size() < at_once; ++next) {
      const batch_item &item = plan.items[next];
      if (!item.refused.empty())
        continue;
      // The lines already due are out before anything more is started, whatever ends it.
      run.print_lines();
      // Asked to stop, the batch starts nothing more; held, no request slips in before a start.
      platform_hold_interruptions();
      if (platform_stop_requested()) {
        platform_allow_interruptions();
        break;
      }
      auto start = std::make_unique<batch_start>();
      batch_result refusal;
      const bool opened = open_start(item, *start, refusal);
      made.insert(made.end(), start->made.begin(), start->made.end());
      if (!opened) {
        platform_allow_interruptions();
        run.record(next, refusal);
        continue;
      }
      platform_start how{converter,        &start->folder, start->input, &start->output_folder,
                         item.output_base, item.output};
      platform_child child;
      const start_result started = platform_start_program(how, start->output, child);
      platform_allow_interruptions();
      switch (started) {
        case start_result::started:
          started_any = true;
          children.push_back(child);
          runs.push_back({next, std::move(start)});
          continue;
        case start_result::no_processes:
          if (!children.empty()) {
            wait = true;
            --next; // this one again
            continue;
          }
          break;
        case start_result::failed:
          failed_any = true;
          break;
      }
      run.record(next, {false, not_started, not_started});
    }
    run.print_lines();
    if (children.empty()) {
      if (next < plan.items.size() && !platform_stop_requested())
        continue;
      break;
    }
    platform_child_end end;
    const std::size_t ended = platform_wait_child(children, end);
    if (ended >= children.size()) { // none can be waited for any more
      for (const running &r : runs)
        run.record(r.item, {false, end_lost, end_lost});
      break;
    }
    const running &r = runs[ended];
    const batch_item &item = plan.items[r.item];
    // Ended by the signal the batch passed on, it was stopped rather than refused.
    const bool stopped = platform_stop_requested() && !end.ended_by.empty();
    const earlier_output earlier = earlier_after(item, *r.start);
    run.record(r.item, stopped ? stopped_run(earlier)
                               : read_run(r.start->input, r.start->output, end.printed, end.status,
                                          end.ended_by, earlier));
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(ended));
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(ended));
    run.print_lines();
  }
  if (!started_any && failed_any && !platform_stop_requested())
    return false;
  // What was left is listed as not converted; asked to stop, it is counted on one line.
  const bool stopping = platform_stop_requested();
  std::size_t left = 0;
  for (std::size_t item = 0; item < plan.items.size(); ++item) {
    if (run.finished[item])
      continue;
    ++left;
    run.record(item, stopping ? batch_result{false, "", not_started_on_stop}
                              : batch_result{false, not_started, not_started});
  }
  run.print_lines();
  if (stopping && left > 0)
    std::printf(left == 1 ? not_started_one : not_started_many, left);
  return true;
}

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
  // An interruption ends every run, and each gives its own output up as a single run does; one
  // from the user lets those end first, and the report is made of what they did.
  platform_catch_interruptions(platform_end_children);
  platform_catch_stop_requests();
  std::vector<made_folder> made; // for outputs, of which those where none landed are removed
  const bool ran = convert_all(run, converter, made);
  remove_unused_folders(made);
  if (!ran) {
    platform_release_interruptions();
    platform_print(stdout, cant_run + shown_name(converter) + "!\n\n");
    return 1;
  }
  std::printf(summary_line, batch_summary(run.results).c_str());
  const std::vector<std::string> advice = batch_advice(plan, run.results, platform_shell_is_cmd());
  for (const std::string &line : advice)
    platform_print(stdout, line + "\n");
  if (!advice.empty())
    std::fputs("\n", stdout);
  if (platform_stop_requested()) // as a shell expects of a program it interrupted
    platform_end_by_stop_request();
  platform_release_interruptions();
  return std::all_of(run.results.begin(), run.results.end(),
                     [](const batch_result &r) { return r.converted || r.noted; })
             ? 0
             : 1;
}

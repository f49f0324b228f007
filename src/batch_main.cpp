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
const char usage[] = "Usage: tunskel-batch [FOLDER|FILE]...\n\n";
const std::string not_found = "No such file or folder: ";
const std::string clash = "These inputs would give one output, ";
const char nothing_done[] = "\nNothing was converted: rename or move them and run again.\n\n";
const char none_found[] = "No WAV files found.\n\n";
const std::string cant_run = "Can't run the converter ";
const char live_line[] = "%zu of %zu done\r";
const char summary_line[] = "\n%s\n\n";

// Refused before anything is converted: a place that is not there, or two inputs for one output.
bool plan_refused(const batch_plan &plan) {
  for (const std::string &place : plan.missing)
    platform_print(stdout, not_found + shown_name(place) + "\n");
  for (const auto &items : plan.clashes) {
    platform_print(stdout, clash + shown_name(plan.items[items[0]].output) + ":\n");
    for (const std::size_t i : items)
      platform_print(stdout, "  " + shown_name(plan.items[i].input) + "\n");
  }
  const bool refused = !plan.missing.empty() || !plan.clashes.empty();
  if (refused)
    std::fputs(nothing_done, stdout);
  return refused;
}

} // namespace

int main(int argc, char **argv) {
  int status = 0;
  // Any number of names, none included, is a command line here: only the help and the version
  // are answered, and those come alone.
  std::vector<std::string> args;
  if (!command_line_accepted(argc, argv, banner, usage, name_count::any, args, status))
    return status;
  std::vector<std::string> places(args.begin() + 1, args.end());
  if (places.empty())
    places.emplace_back(".");
  const batch_plan plan = make_batch_plan(places, platform_names_fold_case());
  if (plan_refused(plan))
    return 1;
  if (plan.items.empty()) {
    std::fputs(none_found, stdout);
    return 0;
  }

  const std::string converter = platform_program_beside("tunskel");
  const bool console = platform_stdout_is_console();
  const std::size_t at_once = std::clamp<std::size_t>(platform_cores(), 1, platform_most_children);
  // An interruption ends every run, and each removes its own output as a single run does.
  platform_catch_interruptions(platform_end_children);
  std::vector<batch_result> results(plan.items.size());
  std::vector<bool> finished(plan.items.size());
  std::vector<platform_child> children;
  std::vector<std::size_t> child_item;
  std::size_t next = 0;
  std::size_t shown = 0;
  std::size_t done = 0;
  while (done < plan.items.size()) {
    while (next < plan.items.size() && children.size() < at_once) {
      platform_child child;
      if (!platform_start_program({converter, plan.items[next].input}, child)) {
        platform_release_interruptions();
        platform_print(stdout, cant_run + shown_name(converter) + "!\n\n");
        return 1;
      }
      children.push_back(child);
      child_item.push_back(next++);
    }
    int run_status = -1;
    std::string printed;
    const std::size_t ended = platform_wait_child(children, run_status, printed);
    if (ended >= children.size())
      break;
    const std::size_t item = child_item[ended];
    results[item] = read_run(plan.items[item], printed, run_status);
    finished[item] = true;
    children.erase(children.begin() + static_cast<std::ptrdiff_t>(ended));
    child_item.erase(child_item.begin() + static_cast<std::ptrdiff_t>(ended));
    ++done;
    // In the plan's order, so that a log reads the same whatever finished first.
    for (; shown < plan.items.size() && finished[shown]; ++shown) {
      std::string line = shown_name(plan.items[shown].input) + ": " + results[shown].said;
      if (console) // over the live line
        line.resize(std::max<std::size_t>(line.size(), 32), ' ');
      platform_print(stdout, line + "\n");
    }
    if (console && done < plan.items.size())
      std::printf(live_line, done, plan.items.size());
    std::fflush(stdout);
  }
  platform_release_interruptions();
  std::printf(summary_line, batch_summary(results).c_str());
  return std::all_of(results.begin(), results.end(),
                     [](const batch_result &r) { return r.converted; })
             ? 0
             : 1;
}

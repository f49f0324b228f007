// SPDX-License-Identifier: MIT
// The batch's runner on this system: each conversion started in its folders as a program of its
// own, and each program's end told with what it printed.
#include "batch/batch_runner.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/children.h"
#include "platform/process.h"

namespace {

// A conversion running: its item, what it was started with, and its program.
struct conversion {
  std::size_t item;
  // On the heap because a batch_start can be neither copied nor moved, while the vector of
  // conversions has to move its elements; destroying it closes both folders.
  std::unique_ptr<batch_start> start;
  platform_child child;
};

struct system_conversions {
  // A reference, as `made` is: both must outlive the runner and its copies.
  const batch_plan &plan;
  std::string converter;
  std::vector<made_folder> &made;
  std::vector<conversion> running;
};

run_start start_one(system_conversions &s, std::size_t item, batch_result &refusal) {
  const batch_item &planned = s.plan.items[item];
  auto start = std::make_unique<batch_start>();
  const bool opened = open_start(planned, *start, refusal);
  // Done before the check, since a start refused late may already have made folders, and
  // remove_unused_folders must hear of those too.
  s.made.insert(s.made.end(), start->made.begin(), start->made.end());
  if (!opened)
    return run_start::refused;
  platform_start how{s.converter,           &start->folder,      start->input,
                     &start->output_folder, planned.output_base, planned.output};
  platform_child child;
  switch (platform_start_program(how, start->output, child)) {
    case start_result::started:
      s.running.push_back({item, std::move(start), std::move(child)});
      return run_start::started;
    // `start` is destroyed on this way out, closing its folders, so another attempt at the item
    // opens them afresh.
    case start_result::no_processes:
      return run_start::no_processes;
    case start_result::failed:
      break;
  }
  return run_start::failed;
}

bool wait_one(system_conversions &s, run_end &end) {
  // Built anew at each call, since adding or erasing a conversion can move the others; index i
  // here is index i in `running`.
  std::vector<platform_child *> children;
  for (conversion &c : s.running)
    children.push_back(&c.child);
  platform_child_end ended;
  const std::size_t i = platform_wait_child(children, ended);
  if (i >= children.size())
    return false;
  const conversion &c = s.running[i];
  // The earlier output is looked at before the erase, which closes the folder that look goes
  // through and ends the life of `c`.
  end = {c.item,
         ended.status,
         std::move(ended.ended_by),
         std::move(ended.printed),
         c.start->input,
         c.start->output,
         earlier_after(s.plan.items[c.item], *c.start)};
  s.running.erase(s.running.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

} // namespace

batch_runner system_runner(const batch_plan &plan, const std::string &converter,
                           std::vector<made_folder> &made) {
  // Shared by both lambdas, so that wait sees what start added, even through copies of the runner.
  const auto s =
      std::make_shared<system_conversions>(system_conversions{plan, converter, made, {}});
  batch_runner runner;
  // A core count of 0 becomes 1, so one conversion can still run.
  runner.at_once = std::clamp<std::size_t>(platform_cores(), 1, platform_most_children);
  runner.start = [s](std::size_t item, batch_result &refusal) {
    return start_one(*s, item, refusal);
  };
  runner.wait = [s](run_end &end) { return wait_one(*s, end); };
  runner.stop_requested = platform_stop_requested;
  runner.hold_interruptions = platform_hold_interruptions;
  runner.allow_interruptions = platform_allow_interruptions;
  return runner;
}

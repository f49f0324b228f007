// SPDX-License-Identifier: MIT
// The batch's loop: conversions started in the plan's order through a runner, as many at once as
// it allows, and each one's line recorded as it ends.
#include "batch/batch_runner.h"

#include <algorithm>

namespace {

// Where the loop is: the next item to start, and those running, in the order they started.
struct batch_loop {
  batch_runner &runner;
  batch_lines &lines;
  std::size_t next = 0;
  std::vector<std::size_t> running;
  bool started_any = false;
  bool failed_any = false;
};

// What became of the next item: taken (started, or refused with its line), to wait for (no
// process to spare while others run: it is tried again once one has ended), or to stop at.
enum class next_item { taken, wait, stop };

next_item start_next(batch_loop &loop) {
  const std::size_t item = loop.next;
  batch_runner &runner = loop.runner;
  if (!loop.lines.plan.items[item].refused.empty())
    return next_item::taken;
  // The lines already due are out before anything more is started, whatever ends it.
  loop.lines.print_lines();
  // Asked to stop, the batch starts nothing more; held, no request slips in before a start.
  runner.hold_interruptions();
  if (runner.stop_requested()) {
    runner.allow_interruptions();
    return next_item::stop;
  }
  batch_result refusal;
  const run_start started = runner.start(item, refusal);
  runner.allow_interruptions();
  switch (started) {
    case run_start::started:
      loop.started_any = true;
      loop.running.push_back(item);
      return next_item::taken;
    case run_start::refused:
      loop.lines.record(item, refusal);
      return next_item::taken;
    case run_start::no_processes:
      if (!loop.running.empty())
        return next_item::wait;
      break;
    case run_start::failed:
      loop.failed_any = true;
      break;
  }
  loop.lines.record(item, {false, not_started, not_started});
  return next_item::taken;
}

// Starts items until as many run as may, none is left, or the next must wait or stop.
void start_more(batch_loop &loop) {
  while (loop.next < loop.lines.plan.items.size() && loop.running.size() < loop.runner.at_once &&
         start_next(loop) == next_item::taken)
    ++loop.next;
}

// Waits for the next conversion to end and records its line. False when none can be waited for
// any more: every one running is then recorded as lost.
bool finish_one(batch_loop &loop) {
  run_end end;
  if (!loop.runner.wait(end)) {
    for (const std::size_t item : loop.running)
      loop.lines.record(item, {false, end_lost, end_lost});
    return false;
  }
  // Ended by the signal the batch passed on, it was stopped rather than refused.
  const bool stopped = loop.runner.stop_requested() && !end.ended_by.empty();
  loop.lines.record(end.item, ended_run(end, stopped));
  std::erase(loop.running, end.item);
  return true;
}

// What was left is listed as not converted; asked to stop, it is counted on one line.
void record_left(batch_loop &loop) {
  batch_lines &lines = loop.lines;
  const bool stopping = loop.runner.stop_requested();
  std::size_t left = 0;
  for (std::size_t item = 0; item < lines.plan.items.size(); ++item) {
    if (lines.finished[item])
      continue;
    ++left;
    lines.record(item, stopping ? batch_result{false, "", not_started_on_stop}
                                : batch_result{false, not_started, not_started});
  }
  lines.print_lines();
  if (stopping && left > 0)
    lines.print(left_on_stop(left));
}

} // namespace

bool convert_all(batch_runner &runner, batch_lines &lines) {
  batch_loop loop{runner, lines, 0, {}, false, false};
  for (;;) {
    start_more(loop);
    lines.print_lines();
    if (loop.running.empty()) {
      if (loop.next < lines.plan.items.size() && !runner.stop_requested())
        continue;
      break;
    }
    if (!finish_one(loop))
      break;
    lines.print_lines();
  }
  if (!loop.started_any && loop.failed_any && !runner.stop_requested())
    return false;
  record_left(loop);
  return true;
}

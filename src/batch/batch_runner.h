// SPDX-License-Identifier: MIT
// The batch's conversions: a runner that starts each and tells when the next has ended (the
// system's, system_runner.cpp, or a test's), and the loop that drives it (batch_runner.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "batch/batch_plan.h"
#include "batch/batch_report.h"
#include "batch/batch_starts.h"

// How a start went.
enum class run_start {
  started,
  refused,      // not to be started, for the reason its refusal gives
  no_processes, // the system has none to spare now
  failed,       // the converter could not be run
};

// What the loop asks of the world: starts and ends, and of the batch's own process, whether it
// was asked to stop, with interruptions held around the question and the start that follows it.
struct batch_runner {
  std::size_t at_once = 1; // the most conversions run at once
  // Starts the conversion of the plan's item `item`; `refusal` says why it was refused.
  std::function<run_start(std::size_t item, batch_result &refusal)> start;
  // Waits until one conversion started ends; false when none can be waited for any more.
  std::function<bool(run_end &end)> wait;
  std::function<bool()> stop_requested;
  std::function<void()> hold_interruptions;
  std::function<void()> allow_interruptions;
};

// The converter `converter` run on the items of `plan`, each in its own folders (batch_starts.h),
// as many at once as there are cores; the folders made for outputs are added to `made`.
batch_runner system_runner(const batch_plan &plan, const std::string &converter,
                           std::vector<made_folder> &made);

// Converts every item of `lines`' plan that it does not refuse, in its order, as many at once as
// the runner allows, recording and printing each one's line as it is due. A conversion that
// cannot be started is that file's refusal alone; one refused for want of processes is started
// again once another has ended, or refused when none runs. Asked to stop, nothing more is
// started, and what was left is counted on one line. False when none could be started at all.
bool convert_all(batch_runner &runner, batch_lines &lines);

// SPDX-License-Identifier: MIT
// A runner for the batch's loop that starts no process: each start is answered as the test
// says, conversions end in the order it says, and every call is written down.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch/batch_runner.h"

struct fake_runs {
  explicit fake_runs(const batch_plan &p) : plan(p) {}

  const batch_plan &plan;
  // How each start of an item is answered, in turn; once those run out, it is started.
  std::map<std::size_t, std::vector<run_start>> answers;
  // Those that end with a signal (a stop passes one on), and the status of those that exit.
  std::map<std::size_t, std::string> ended_by;
  std::map<std::size_t, int> status;
  bool last_first = false;           // the one started last ends first
  std::size_t stop_after_starts = 0; // a stop is requested once this many have started (0: never)
  std::size_t ends_before_lost = 0;  // the ends told before none can be waited for (0: all)

  std::vector<std::size_t> running;
  std::size_t most_running = 0;
  std::size_t starts = 0;
  std::size_t ends = 0;
  bool stop = false;
  bool held = false;
  // What was asked, in order: "start 2", "end 2", "no_processes 3"; with "unheld" for a start
  // made with interruptions allowed, and "held" for an end waited for with them held.
  std::vector<std::string> calls;
};

// What a conversion of `item` prints: its names, and its closing message.
inline std::string printed_by(const batch_item &item, const std::string &closing) {
  return "Converting: " + item.input + "\n        to: " + item.output + "\n\n" + closing + "\n\n";
}

inline run_start fake_start(fake_runs &f, std::size_t item, batch_result &refusal) {
  const char *names[] = {"start", "refused", "no_processes", "failed"};
  std::vector<run_start> &answers = f.answers[item];
  const run_start answer = answers.empty() ? run_start::started : answers.front();
  if (!answers.empty())
    answers.erase(answers.begin());
  f.calls.push_back(std::string(names[static_cast<int>(answer)]) + " " + std::to_string(item) +
                    (f.held ? "" : " unheld"));
  if (answer == run_start::refused)
    refusal = {false, "Not converted: its folder was moved or replaced!", folder_moved};
  if (answer != run_start::started)
    return answer;
  f.running.push_back(item);
  f.most_running = std::max(f.most_running, f.running.size());
  f.stop = f.stop || ++f.starts == f.stop_after_starts;
  return answer;
}

inline bool fake_wait(fake_runs &f, run_end &end) {
  if (f.running.empty() || (f.ends_before_lost != 0 && f.ends == f.ends_before_lost))
    return false;
  ++f.ends;
  const auto which = f.last_first ? f.running.end() - 1 : f.running.begin();
  const batch_item &item = f.plan.items[*which];
  end = {*which, 0, "", "", item.input, item.output, earlier_output::none};
  if (f.ended_by.contains(*which)) {
    end.status = -1;
    end.ended_by = f.ended_by[*which];
    end.printed = printed_by(item, "");
  } else {
    end.status = f.status.contains(*which) ? f.status[*which] : 0;
    end.printed = printed_by(item, end.status == 0 ? "Done!" : "Unknown WAV format!");
  }
  f.calls.push_back("end " + std::to_string(*which) + (f.held ? " held" : ""));
  f.running.erase(which);
  return true;
}

// A runner of `f`'s conversions, `at_once` at a time.
inline batch_runner fake_runner(fake_runs &f, std::size_t at_once) {
  batch_runner runner;
  runner.at_once = at_once;
  runner.start = [&f](std::size_t item, batch_result &refusal) {
    return fake_start(f, item, refusal);
  };
  runner.wait = [&f](run_end &end) { return fake_wait(f, end); };
  runner.stop_requested = [&f] { return f.stop; };
  runner.hold_interruptions = [&f] { f.held = true; };
  runner.allow_interruptions = [&f] { f.held = false; };
  return runner;
}

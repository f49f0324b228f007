// SPDX-License-Identifier: MIT
// The batch's report: each file's line, read from what its run printed and how it ended, told in
// the plan's order; the summary; and the advice for what was refused.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "batch/batch_plan.h"

// One file's run, as its messages tell it.
struct batch_result {
  bool converted = false;
  std::string said;    // its warnings and closing message, on one line
  std::string closing; // the closing message alone
  bool noted = false;  // only told: neither converted nor refused
};

// What became of an earlier output once its conversion ended without converting.
enum class earlier_output {
  none,     // there was none
  kept,     // the same file, of the same size, last written when it was before
  removed,  // nothing has its name now
  replaced, // another file has its name
  changed,  // the same file, written since
};

// How a conversion ended, as its runner tells it.
struct run_end {
  std::size_t item = 0; // which file: its place in the plan
  int status = -1;      // its exit status, when it exited of itself
  std::string ended_by; // otherwise what ended it: "SIGXFSZ (File size limit exceeded)"
  std::string printed;  // everything it printed
  std::string input;    // the names it was given, which it prints back
  std::string output;
  earlier_output earlier = earlier_output::none; // what became of an earlier output
};

// What a refused item's line and the summary say of it.
batch_result refused_run(const batch_item &item);

// Reads the messages a converter run printed, given `input` and `output`, and its exit status;
// `ended_by` names the signal that ended it, when one did; `earlier` says what became of an
// earlier output.
batch_result read_run(const std::string &input, const std::string &output,
                      const std::string &messages, int status, const std::string &ended_by = "",
                      earlier_output earlier = earlier_output::none);

// A conversion that a request to stop the batch ended, and what became of its earlier output.
batch_result stopped_run(earlier_output earlier);

// A conversion that ended: `stopped` when the request to stop ended it, else as it printed.
batch_result ended_run(const run_end &end, bool stopped);

// A file whose conversion the converter could not be started for, or whose end was lost.
extern const char not_started[];
extern const char end_lost[];

// A file the batch never started, asked to stop: it has no line of its own.
extern const char not_started_on_stop[];

// "Stopped before they were started: 2 files.": the files a request to stop left.
std::string left_on_stop(std::size_t left);

// The lines of a batch, one per file, each printed once every file before it has its own, so
// that a log reads the same whatever finished first; on a console over a live line that counts
// the files done. `print` takes what is due each time, which may be nothing.
struct batch_lines {
  const batch_plan &plan;
  bool console = false;
  std::function<void(const std::string &)> print;
  std::vector<batch_result> results;
  std::vector<bool> finished;
  std::size_t shown = 0; // items whose lines are printed
  std::size_t done = 0;  // items finished

  batch_lines(const batch_plan &p, bool on_console, std::function<void(const std::string &)> out)
      : plan(p), console(on_console), print(std::move(out)), results(p.items.size()),
        finished(p.items.size()) {}

  void record(std::size_t item, const batch_result &result);
  // Records every item the plan refused.
  void record_refusals();
  // Prints the lines that are due.
  void print_lines();
};

// "3 converted, 2 refused (1 Can't read WAV header!, 1 Unknown WAV format!).": the kinds of
// refusal in one fixed order, the README's, whatever the order they were met in.
std::string batch_summary(const std::vector<batch_result> &results);

// The kinds of refusal, as their closing messages, in the summary's order.
std::vector<std::string> refusal_kinds();

// Every advice the batch may give for `message`, a refusal's closing message: its texts, and its
// mends as given for odd.wav.
std::vector<std::string> advice_texts(const std::string &message);

// What to do about each kind of refusal met, once each, in the summary's order: the files or
// folders it is about, and for a file that can be mended, one line per file to paste (into a
// POSIX shell, or into cmd), which writes beside the input under a name not there and never over
// a file, however often it is pasted.
std::vector<std::string> batch_advice(const batch_plan &plan,
                                      const std::vector<batch_result> &results, bool cmd);

// SPDX-License-Identifier: MIT
// The batch's plan and report: every WAV file in the folders and files named, the output the
// converter derives for each, the outputs two inputs would share, and what each run said.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct batch_item {
  std::string input;
  std::string output; // as the converter derives it from the input alone
  // Why it is not converted, when it is not: its line says `refused`, and the summary counts it
  // under `reason`.
  std::string refused;
  std::string reason;
};

struct batch_plan {
  std::vector<batch_item> items; // in name order, those refused among them
};

// The line of a named place that is neither file nor folder, and the summary's reason for it.
extern const char no_such_place[];
// The summary's reason for an input whose output another input would give too.
extern const char shared_output[];

// True for a name that ends in ".wav" in any letter case.
bool is_wav_name(const std::string &name);

// Every regular file named, and every WAV file in the folders named and their subfolders. Two
// inputs that would give one output are refused, each naming the others; so is a place that is
// not there. `fold_case` when the system takes names that differ only in letter case for one.
batch_plan make_batch_plan(const std::vector<std::string> &places, bool fold_case);

// One file's run, as its messages tell it.
struct batch_result {
  bool converted = false;
  std::string said;    // its warnings and closing message, on one line
  std::string closing; // the closing message alone
};

// What a refused item's line and the summary say of it.
batch_result refused_run(const batch_item &item);

// Reads the messages a converter run on `item` printed, and its exit status; `ended_by` names the
// signal that ended it, when one did.
batch_result read_run(const batch_item &item, const std::string &messages, int status,
                      const std::string &ended_by = "");

// "3 converted, 2 refused (1 Unknown WAV format!, 1 Can't read WAV header!)."
std::string batch_summary(const std::vector<batch_result> &results);

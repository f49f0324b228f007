// SPDX-License-Identifier: MIT
// The batch's plan and report: every WAV file in the folders and files named, the output the
// converter derives for each, what is refused before anything runs and why, and what each run
// said.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct batch_item {
  std::string input;  // as found
  std::string output; // as the converter derives it, or under the output folder
  // The input as the converter is given it: a name with no extension ("song") is given in a form
  // to which it appends none ("././song").
  std::string run_as;
  // Why it is not converted, when it is not: its line says `refused`, and the summary counts it
  // under `reason`; a `noted` one is only told (a link to a folder, not followed).
  std::string refused;
  std::string reason;
  bool noted = false;
  bool earlier = false; // the output exists already
};

struct batch_plan {
  std::vector<batch_item> items; // in name order, those refused among them
};

// Refusals and notes of the plan, the summary's reasons for them.
extern const char no_such_place[];
extern const char shared_output[];
extern const char unreadable_folder[];
extern const char not_a_file[];
extern const char leads_nowhere[];
extern const char link_loop[];
extern const char others_link[];

// `name` as the batch's lines show it, so that whatever a name holds each file keeps one line: as
// it is, or, when it holds a control character, quoted and escaped as a shell reads it back
// ('a'$'\012''b.wav').
std::string quoted_name(const std::string &name);

// True for a name that ends in ".wav" in any letter case.
bool is_wav_name(const std::string &name);

// Every file named, and every WAV file in the folders named and their subfolders, each file
// once. What is not converted gets a line: a place that is not there, a folder that cannot be
// read, a WAV name that is no regular file (a FIFO is never opened), a link that leads nowhere or
// into a loop, a link inside a tree that another user made, and each input of a clash (two inputs
// that would give one output), naming the others. Links named are followed; links to folders
// inside a tree are only noted. With an `output_folder`, outputs go there, mirroring each tree
// below the place it was found in. `fold_case` when the system takes names that differ only in
// letter case for one.
batch_plan make_batch_plan(const std::vector<std::string> &places, bool fold_case,
                           const std::string &output_folder = "");

// Makes the folders an item's output goes into; false when they cannot be made.
bool make_output_folders(const batch_item &item);

// One file's run, as its messages tell it.
struct batch_result {
  bool converted = false;
  std::string said;    // its warnings and closing message, on one line
  std::string closing; // the closing message alone
  bool noted = false;  // only told: neither converted nor refused
};

// What a refused item's line and the summary say of it.
batch_result refused_run(const batch_item &item);

// Reads the messages a converter run on `item` printed, and its exit status; `ended_by` names the
// signal that ended it, when one did.
batch_result read_run(const batch_item &item, const std::string &messages, int status,
                      const std::string &ended_by = "");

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

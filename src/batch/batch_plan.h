// SPDX-License-Identifier: MIT
// The batch's plan and report: every WAV file in the folders and files named, the output the
// converter derives for each, what is refused before anything runs and why, how each conversion
// is started, and what each run said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/children.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

struct batch_item {
  std::string input;  // as found
  std::string output; // as the converter derives it, or under the output folder
  // Where its conversion starts: the folder `start` as named (its links followed, as a name on the
  // command line is), then each of `below` inside the one before, never through a link; the walk
  // found that folder to be `folder_id`. `base` is the input's name there as the converter is
  // given it: a name with no extension ("song") in a form to which it appends none ("././song").
  std::string start;
  std::vector<std::string> below;
  std::uint64_t folder_id[2] = {};
  std::string base;
  // Where its output goes: `output_start` as named, then each of `output_below`, made as needed
  // when `make_folders` (under an output folder); `output_base` its name there.
  std::string output_start;
  std::vector<std::string> output_below;
  bool make_folders = false;
  std::string output_base;
  // Why it is not converted, when it is not: its line says `refused`, and the summary counts it
  // under `reason`; a `noted` one is only told (a link to a folder, not followed).
  std::string refused;
  std::string reason;
  bool noted = false;
};

struct batch_plan {
  std::vector<batch_item> items; // in name order, those refused among them
};

// Refusals and notes of the plan, the summary's reasons for them.
extern const char no_such_place[];
extern const char shared_output[];
extern const char unreadable_folder[];
extern const char unlooked[];
extern const char not_a_file[];
extern const char leads_nowhere[];
extern const char link_loop[];
extern const char others_link[];
extern const char others_hard_link[];
extern const char folder_moved[];
extern const char output_folder_in_the_way[];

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

// One file's run, as its messages tell it.
struct batch_result {
  bool converted = false;
  std::string said;    // its warnings and closing message, on one line
  std::string closing; // the closing message alone
  bool noted = false;  // only told: neither converted nor refused
};

// What a refused item's line and the summary say of it.
batch_result refused_run(const batch_item &item);

// What became of an earlier output once its conversion ended without converting.
enum class earlier_output {
  none,     // there was none
  kept,     // the same file, of the same size, last written when it was before
  removed,  // nothing has its name now
  replaced, // another file has its name
  changed,  // the same file, written since
};

// A folder that the batch made for outputs: `below` parts inside the output folder `start` (none:
// `start` itself).
struct made_folder {
  std::string start;
  std::vector<std::string> below;
};

// Removes every folder in `made` that no output went into (it is empty), the deepest first, so
// that only folders where an output landed are left.
void remove_unused_folders(std::vector<made_folder> made);

// A conversion being started: its folders held open, the names it is given, and what its
// output's name held before it.
struct batch_start {
  platform_folder folder;        // the input's, which it starts in
  platform_folder output_folder; // the output's
  std::string input;             // the names it is given
  std::string output;
  bool earlier = false; // an earlier output, as it was then
  platform_entry before;
  std::vector<made_folder> made; // the folders made for it

  batch_start() = default;
  batch_start(const batch_start &) = delete;
  batch_start &operator=(const batch_start &) = delete;
  ~batch_start();
};

// Opens what `item`'s conversion needs, making its output's folders as needed, and looks at its
// earlier output. False, with `refusal` saying why, when it is not to be started: its folder is
// no longer the one the walk found, a folder of its output is a link or no folder or cannot be
// made, or its earlier output is a file with other hard links that its folder's owner does not
// own.
bool open_start(const batch_item &item, batch_start &start, batch_result &refusal);

// What became of `item`'s earlier output, looked at again.
earlier_output earlier_after(const batch_item &item, const batch_start &start);

// Reads the messages a converter run printed, given `input` and `output`, and its exit status;
// `ended_by` names the signal that ended it, when one did; `earlier` says what became of an
// earlier output.
batch_result read_run(const std::string &input, const std::string &output,
                      const std::string &messages, int status, const std::string &ended_by = "",
                      earlier_output earlier = earlier_output::none);

// A conversion that a request to stop the batch ended, and what became of its earlier output.
batch_result stopped_run(earlier_output earlier);

// A file the batch never started, asked to stop: it has no line of its own.
extern const char not_started_on_stop[];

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

// SPDX-License-Identifier: MIT
// A conversion's start: the folders of its input and output opened (those of the output made as
// needed) and checked against what the walk found, its earlier output looked at before and after.
#pragma once

#include <string>
#include <vector>

#include "batch/batch_plan.h"
#include "batch/batch_report.h"
#include "platform/folders.h"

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

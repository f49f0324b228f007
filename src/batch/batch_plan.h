// SPDX-License-Identifier: MIT
// The batch's plan: every WAV file in the folders and files named, the output the converter
// derives for each, what is refused before anything runs and why, and how names are shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.h"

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

// `name` as a shell reads it back, whatever it holds: printable runs in '...', each control as
// $'\ooo' ('' when empty).
std::string shell_form(const std::string &name);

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

// Names are UTF-8 everywhere in the programs, whatever the system's own code page.
std::filesystem::path to_path(const std::string &name);
std::string from_path(const std::filesystem::path &path);

std::string lower(std::string s);

// `name` in `folder`; the current folder's files are named as a user would type them: a.wav,
// not ./a.wav.
std::string joined(const std::string &folder, const std::string &name);

// A file with other hard links that its folder's owner does not own, or in a folder that others
// may write in, may be a link to anyone's file elsewhere, which the kernel lets any user make
// unless it is told not to.
bool others_hard_linked(const platform_entry &entry);

// SPDX-License-Identifier: MIT
// What POSIX systems and emscripten's file system in a web page do alike with a file once it is
// open: taking it as the input, telling it from an output, moving on in it. platform_same_file,
// platform_facts, platform_read_at and platform_empty are defined here for both.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/process.h"

// True when `st` describes the file `in` is.
inline bool is_input(const struct stat &st, const platform_input &in) {
  return st.st_dev == in.id[0] && st.st_ino == in.id[1];
}

// What the output's rules need to know of a file and of a folder, from what stat found.
platform_file_facts file_facts_of(const struct stat &st);
platform_folder_facts folder_facts_of(const struct stat &folder);

// Takes the open descriptor `fd` as the input `in`; a folder, which opens for reading on Linux,
// is no input: false then, with `fd` closed.
bool input_from_descriptor(int fd, platform_input &in);

// Moves the position `n` bytes on, no further than the end: how far it moved, or -1 when the file
// cannot seek.
std::int64_t descriptor_skip(int fd, std::uint64_t n);

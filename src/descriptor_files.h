// SPDX-License-Identifier: MIT
// What POSIX systems and emscripten's file system in a web page do alike with a file once it is
// open: taking it as the input, looking inside an output, moving on in it.
#pragma once

#include <cstdint>

#include "platform.h"

// Takes the open descriptor `fd` as the input `in`; a folder, which opens for reading on Linux,
// is no input: false then, with `fd` closed.
bool input_from_descriptor(int fd, platform_input &in);

// True for a file that starts as a WAV does: RIFF, a size, WAVE. One that cannot be read cannot
// tell.
bool descriptor_holds_wav(int fd);

// Moves the position `n` bytes on, no further than the end: how far it moved, or -1 when the file
// cannot seek.
std::int64_t descriptor_skip(int fd, std::uint64_t n);

// SPDX-License-Identifier: MIT
// Buffered reading of the input file: large block reads into the program's own buffer, so the
// per-sample loop takes bytes with a pointer compare instead of a library call.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t input_buffer_size = 1 << 16;

struct input_reader {
  std::intptr_t handle = -1;                // see platform/files.h
  const unsigned char *pos = nullptr;       // next unread byte
  const unsigned char *end = nullptr;       // one past the last buffered byte
  bool failed = false;                      // a read reported an error (not the end of the input)
  std::size_t capacity = input_buffer_size; // how much of the buffer one read fills
  bool seekable = false;                    // a regular file: skipping seeks
  unsigned char buffer[input_buffer_size];
};

// `capacity` (1 to input_buffer_size) is smaller only in tests, to make every refill happen.
// `seekable` says that the handle is a regular file.
void input_reader_init(input_reader &in, std::intptr_t handle,
                       std::size_t capacity = input_buffer_size, bool seekable = false);

// Refills an exhausted buffer. False at the end of the input or on a read error (then `failed`).
bool input_reader_refill(input_reader &in);

// One byte, or -1 at the end of the input or on a read error.
inline int input_reader_get(input_reader &in) {
  if (in.pos == in.end && !input_reader_refill(in))
    return -1;
  return *in.pos++;
}

// Copies up to n bytes; returns how many were there.
std::size_t input_reader_read(input_reader &in, unsigned char *to, std::size_t n);

// Passes over up to n bytes; returns how many were there. A regular file is not read for it, so
// that passing over gigabytes takes no time.
std::uint64_t input_reader_skip(input_reader &in, std::uint64_t n);

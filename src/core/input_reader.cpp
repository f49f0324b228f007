// SPDX-License-Identifier: MIT
// Buffered reading of the input file.
#include "core/input_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/process.h"

// Serves bytes out of one block buffer, where pos to end is the part not yet taken. A refill
// overwrites the block from its start, so the callers here ask for one only when pos has reached
// end. Init must come first, since it points both at the buffer and leaves it empty.
void input_reader_init(input_reader &in, std::intptr_t handle, std::size_t capacity,
                       bool seekable) {
  in.handle = handle;
  in.seekable = seekable;
  in.pos = in.end = in.buffer;
  in.failed = false;
  in.capacity = std::clamp<std::size_t>(capacity, 1, input_buffer_size);
}

bool input_reader_refill(input_reader &in) {
  // A read error is final, but after a plain end of input a further call does read again.
  if (in.failed)
    return false;
  const std::int64_t got = platform_read(in.handle, in.buffer, in.capacity);
  if (got > 0) {
    in.pos = in.buffer;
    in.end = in.buffer + got;
    return true;
  }
  in.failed = got < 0;
  return false;
}

std::size_t input_reader_read(input_reader &in, unsigned char *to, std::size_t n) {
  std::size_t done = 0;
  while (done < n && (in.pos < in.end || input_reader_refill(in))) {
    std::size_t take = std::min<std::size_t>(n - done, in.end - in.pos);
    std::memcpy(to + done, in.pos, take);
    in.pos += take;
    done += take;
  }
  return done;
}

std::uint64_t input_reader_skip(input_reader &in, std::uint64_t n) {
  std::uint64_t done = std::min<std::uint64_t>(n, in.end - in.pos);
  in.pos += done;
  // The handle already stands past the buffered bytes, so only the remainder is sought: with 100
  // buffered and n = 1000, 900. A negative result falls through to reading.
  if (done < n && in.seekable && !in.failed) {
    const std::int64_t moved = platform_skip(in.handle, n - done);
    if (moved >= 0)
      return done + static_cast<std::uint64_t>(moved);
  }
  while (done < n && (in.pos < in.end || input_reader_refill(in))) {
    std::uint64_t take = std::min<std::uint64_t>(n - done, in.end - in.pos);
    in.pos += take;
    done += take;
  }
  return done;
}

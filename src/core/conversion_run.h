// SPDX-License-Identifier: MIT
// The conversion run: opens the files, has the header accepted, and turns every input sample
// frame into 16-bit mono samples at 8 kHz for the frame-record writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include <gsm.h>

#include "core/file_names.h"
#include "core/input_reader.h"

// 8-bit samples are unsigned with 128 as silence; they are widened to 16 bits.
inline gsm_signal sample_from_8bit(unsigned b0) {
  return static_cast<gsm_signal>((static_cast<int>(b0) - 128) * 256);
}

// 16-bit samples are little-endian two's complement.
inline gsm_signal sample_from_16bit(unsigned b0, unsigned b1) {
  return static_cast<gsm_signal>(static_cast<std::uint16_t>(b0 | b1 << 8));
}

// Each channel is halved before adding, so the sum cannot overflow.
inline gsm_signal mix_stereo(gsm_signal first, gsm_signal second) {
  return static_cast<gsm_signal>(first / 2 + second / 2);
}

// Rate reduction by dropping samples: after n input frames, floor(8000 n / rate) are kept.
// The accumulator is 64-bit so that rates near 2^32 do not wrap it.
struct rate_reducer {
  std::uint64_t accumulator = 0;
  std::uint32_t rate = 8000;
};

inline bool rate_keep(rate_reducer &r) {
  r.accumulator += 8000;
  if (r.accumulator < r.rate)
    return false;
  r.accumulator -= r.rate;
  return true;
}

// How many frames from now up to the next kept one, that one included; passing over all but the
// last of them is the same as dropping each one.
inline std::uint64_t rate_frames_to_keep(const rate_reducer &r) {
  return (r.rate - r.accumulator + 7999) / 8000;
}

inline void rate_drop(rate_reducer &r, std::uint64_t frames) {
  r.accumulator += 8000 * frames;
}

// The percentage display: `counter` bytes count towards the next percent, which is due once they
// reach `step`. A pass adds one percent at most, whatever number of bytes it consumed.
struct progress_meter {
  std::int64_t counter = 0;
  std::int64_t step = 0;
  long long percent = 0;
};

// Counts one pass of `bytes`; true when it adds a percent.
inline bool progress_advance(progress_meter &m, std::int64_t bytes) {
  m.counter += bytes;
  if (m.counter < m.step) [[likely]]
    return false;
  m.counter -= m.step;
  ++m.percent;
  return true;
}

// How many of the next `passes` passes of `bytes` each go by before the one that adds a percent:
// all of them, usually.
inline std::uint64_t progress_quiet_passes(const progress_meter &m, std::uint64_t passes,
                                           std::int64_t bytes) {
  if (m.counter + static_cast<std::int64_t>(passes) * bytes < m.step) [[likely]]
    return passes;
  const std::int64_t short_of_step = m.step - m.counter;
  return short_of_step <= 0 ? 0 : static_cast<std::uint64_t>((short_of_step - 1) / bytes);
}

// Passing over quiet passes is the same as advancing by each.
inline void progress_pass_over(progress_meter &m, std::uint64_t passes, std::int64_t bytes) {
  m.counter += static_cast<std::int64_t>(passes) * bytes;
}

// Converts names.input into names.output, printing every message to `messages`. Returns the
// exit status: 0 after a complete conversion, 1 otherwise (the output then removed). The input is
// read in blocks of `read_size` bytes (smaller only in tests).
int run_conversion(const file_names &names, std::FILE *messages,
                   std::size_t read_size = input_buffer_size);

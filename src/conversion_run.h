// The conversion run: opens the files, has the header accepted, and turns every input sample
// frame into 16-bit mono samples at 8 kHz for the frame-record writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include <gsm.h>

#include "file_names.h"
#include "input_reader.h"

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

// Converts names.input into names.output, printing every message to `messages`. Returns the
// exit status: 0 after a complete conversion, 1 otherwise (the output then removed). The input is
// read in blocks of `read_size` bytes (smaller only in tests).
int run_conversion(const file_names &names, std::FILE *messages,
                   std::size_t read_size = input_buffer_size);

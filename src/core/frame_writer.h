// SPDX-License-Identifier: MIT
// The frame-record writer: encodes each block of 160 samples at 8 kHz with libgsm into one 33-byte
// GSM 06.10 frame and writes it wrapped in a 38-byte record.
#pragma once

#include <cstdio>
#include <memory>

#include <gsm.h>

constexpr int samples_per_block = 160;
constexpr int frame_size = 33;
constexpr int frame_record_size = 38;

// 0xFE 0xFE, the frame, 0x00 0xA5 0xA5.
struct frame_record {
  unsigned char bytes[frame_record_size];
};

frame_record frame_record_wrap(const gsm_byte frame[frame_size]);

struct gsm_releaser {
  void operator()(gsm_state *state) const { gsm_destroy(state); }
};

struct frame_writer {
  std::unique_ptr<gsm_state, gsm_releaser> encoder; // keeps its filter state across blocks
  std::FILE *out = nullptr;                         // lent by the run
};

// False when the encoder state cannot be allocated.
bool frame_writer_create(frame_writer &w, std::FILE *out);

// Encodes one full block and writes its record; false when the record was not written whole.
// The caller fills the block (a partial last block is dropped, never padded).
bool frame_writer_write(frame_writer &w, const gsm_signal sample_block[samples_per_block]);

void frame_writer_release(frame_writer &w);

// The frame-record writer: collects 8 kHz samples in blocks of 160, encodes each full block with
// libgsm into one 33-byte GSM 06.10 frame and writes it wrapped in a 38-byte record.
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
  int fill = 0;                                     // next free place in sample_block
  gsm_signal sample_block[samples_per_block];
};

// False when the encoder state cannot be allocated.
bool frame_writer_create(frame_writer &w, std::FILE *out);

// Encodes the full block and writes its record; false when the record was not written whole.
bool frame_writer_write_block(frame_writer &w);

// Takes one sample; false when the block it completed could not be written.
inline bool frame_writer_put(frame_writer &w, gsm_signal sample) {
  w.sample_block[w.fill++] = sample;
  if (w.fill < samples_per_block)
    return true;
  w.fill = 0;
  return frame_writer_write_block(w);
}

// Releases the encoder; samples of an incomplete block are dropped, never padded.
void frame_writer_release(frame_writer &w);

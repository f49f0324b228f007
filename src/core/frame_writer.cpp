// SPDX-License-Identifier: MIT
// The frame-record writer over libgsm.
#include "core/frame_writer.h"

#include <cstring>

frame_record frame_record_wrap(const gsm_byte frame[frame_size]) {
  frame_record r;
  r.bytes[0] = 0xFE;
  r.bytes[1] = 0xFE;
  std::memcpy(r.bytes + 2, frame, frame_size);
  r.bytes[35] = 0x00;
  r.bytes[36] = 0xA5;
  r.bytes[37] = 0xA5;
  return r;
}

bool frame_writer_create(frame_writer &w, std::FILE *out) {
  w.encoder.reset(gsm_create());
  w.out = out;
  return w.encoder != nullptr;
}

bool frame_writer_write(frame_writer &w, const gsm_signal sample_block[samples_per_block]) {
  gsm_frame frame;
  // gsm_encode only reads the block; its prototype just lacks the const.
  gsm_encode(w.encoder.get(), const_cast<gsm_signal *>(sample_block), frame);
  frame_record r = frame_record_wrap(frame);
  return std::fwrite(r.bytes, sizeof r.bytes, 1, w.out) == 1;
}

void frame_writer_release(frame_writer &w) {
  w.encoder.reset();
}

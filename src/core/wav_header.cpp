// SPDX-License-Identifier: MIT
// Acceptance of the WAV header record and the walk to the sample data.
#include "core/wav_header.h"

#include <algorithm>
#include <cstring>

#include "core/messages.h"

namespace {

// Turns the 44 header bytes into a wav_header, judges it, and then moves the reader to the sample
// data; wav_header_make goes the other way and lays out the same record for output. The parse
// checks nothing, so acceptance has to follow it. wav_find_data starts from the data_id and
// data_size that the parse filled in, and overwrites them with each chunk header it reads.
std::uint16_t le16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const unsigned char *p) {
  // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
  // 24 would not fit the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le16(unsigned char *p, unsigned v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8 & 0xFF;
}

void put_le32(unsigned char *p, std::uint32_t v) {
  put_le16(p, v & 0xFFFF);
  put_le16(p + 2, v >> 16);
}

bool is_id(const unsigned char id[4], const char *text) {
  return std::memcmp(id, text, 4) == 0;
}

} // namespace

bool wav_start(const unsigned char *bytes, std::size_t size) {
  // The size test comes first, so that a shorter buffer is never read past its end.
  return size >= wav_start_size && std::equal(bytes, bytes + 4, "RIFF") &&
         std::equal(bytes + 8, bytes + 12, "WAVE");
}

// Fields are picked out by fixed offset rather than by copying the whole struct, so neither
// padding nor the machine's byte order matters.
wav_header wav_header_parse(const unsigned char bytes[wav_header_size]) {
  wav_header h{};
  std::memcpy(h.chunk_id, bytes, 4);
  h.riff_size = le32(bytes + 4);
  std::memcpy(h.form_type, bytes + 8, 4);
  std::memcpy(h.fmt_id, bytes + 12, 4);
  h.fmt_size = le32(bytes + 16);
  h.format_tag = le16(bytes + 20);
  h.channels = le16(bytes + 22);
  h.sample_rate = le32(bytes + 24);
  h.byte_rate = le32(bytes + 28);
  h.block_align = le16(bytes + 32);
  h.bits_per_sample = le16(bytes + 34);
  std::memcpy(h.data_id, bytes + 36, 4);
  h.data_size = le32(bytes + 40);
  return h;
}

void wav_header_make(unsigned char b[wav_header_size], unsigned channels, std::uint32_t rate,
                     unsigned bits, std::uint32_t data_size) {
  const unsigned block_align = channels * bits / 8;
  std::copy_n("RIFF", 4, b);
  // The RIFF size leaves out its own 8 first bytes: 44 - 8 = 36, plus the samples. It wraps once
  // data_size exceeds 2^32 - 37, so callers must stay within that.
  put_le32(b + 4, 36 + data_size);
  std::copy_n("WAVEfmt ", 8, b + 8);
  put_le32(b + 16, 16);
  put_le16(b + 20, 1);
  put_le16(b + 22, channels);
  put_le32(b + 24, rate);
  // For 16-bit mono at 8000 Hz, block_align is 2 and this is 16000.
  put_le32(b + 28, rate * block_align);
  put_le16(b + 32, block_align);
  put_le16(b + 34, bits);
  std::copy_n("data", 4, b + 36);
  put_le32(b + 40, data_size);
}

bool wav_header_accept(const wav_header &h, std::FILE *messages) {
  // Only the plain layout is taken: a format chunk of 18 or 40 bytes is refused even when the
  // sound itself is PCM.
  if (!is_id(h.chunk_id, "RIFF") || !is_id(h.form_type, "WAVE") || !is_id(h.fmt_id, "fmt ") ||
      h.fmt_size != 16) {
    std::fputs(unknown_format, messages);
    return false;
  }
  if (h.format_tag != 1) {
    std::fputs(not_pcm, messages);
    return false;
  }
  // Printed before the bits, channels and rate are judged, so a file refused for one of them still
  // has its figures shown.
  std::fprintf(messages, description, unsigned{h.channels},
               static_cast<unsigned long>(h.sample_rate), unsigned{h.bits_per_sample});
  if (h.bits_per_sample != 8 && h.bits_per_sample != 16) {
    std::fputs(bad_bits, messages);
    return false;
  }
  if (h.channels != 1 && h.channels != 2) {
    std::fputs(bad_channels, messages);
    return false;
  }
  if (h.sample_rate < 8000) {
    std::fputs(bad_rate, messages);
    return false;
  }
  if (h.sample_rate > 8000)
    std::fputs(downsampling, messages);
  return true;
}

// Returns at once with `skipped` 0 when the first chunk is already "data".
bool wav_find_data(input_reader &in, wav_header &h, std::uint64_t &skipped) {
  skipped = 0;
  while (!is_id(h.data_id, "data")) {
    // Chunks are padded to an even length; real files put LIST, fact or JUNK chunks here.
    std::uint64_t body = std::uint64_t{h.data_size} + (h.data_size & 1);
    unsigned char next[8];
    if (input_reader_skip(in, body) != body ||
        input_reader_read(in, next, sizeof next) != sizeof next)
      return false;
    // A chunk of 5 bytes has a body of 6, so it adds 14 with the 8-byte header after it. The
    // 64-bit sum keeps a size of 0xFFFFFFFF from wrapping to 0 when padded.
    skipped += body + sizeof next;
    std::memcpy(h.data_id, next, 4);
    h.data_size = le32(next + 4);
  }
  return true;
}

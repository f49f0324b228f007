// SPDX-License-Identifier: MIT
// The 44-byte WAV header record at the start of every input, its acceptance, and the walk over
// chunks that some producers place between the format chunk and the sample data.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/input_reader.h"

constexpr std::size_t wav_header_size = 44;

struct wav_header {
  unsigned char chunk_id[4];  // "RIFF"
  std::uint32_t riff_size;    // not examined
  unsigned char form_type[4]; // "WAVE"
  unsigned char fmt_id[4];    // "fmt "
  std::uint32_t fmt_size;     // must be 16
  std::uint16_t format_tag;   // 1 = PCM
  std::uint16_t channels;
  std::uint32_t sample_rate; // Hz
  std::uint32_t byte_rate;   // not examined
  std::uint16_t block_align; // not examined
  std::uint16_t bits_per_sample;
  unsigned char data_id[4]; // "data", or the id of a chunk to pass over
  std::uint32_t data_size;  // size of the chunk at offset 36
};

// Every WAV file starts with "RIFF", a size and "WAVE".
constexpr std::size_t wav_start_size = 12;

// True when the `size` first bytes of a file, `bytes`, start as a WAV file does.
bool wav_start(const unsigned char *bytes, std::size_t size);

// Assembles the record from the first 44 bytes of the file (all fields little-endian).
wav_header wav_header_parse(const unsigned char bytes[wav_header_size]);

// Applies the acceptance rules in order, printing the description line, the downsampling
// warning and any rejection message to `messages`. True when the file can be converted.
bool wav_header_accept(const wav_header &header, std::FILE *messages);

// The plain 44-byte header of a PCM file with `data_size` bytes of samples.
void wav_header_make(unsigned char bytes[wav_header_size], unsigned channels, std::uint32_t rate,
                     unsigned bits, std::uint32_t data_size);

// Called with the reader just past the 44 header bytes. While the chunk at offset 36 is not
// "data", passes over it (its size, padded to even) and reads the next chunk header into
// data_id/data_size. `skipped` is set to the bytes consumed beyond the first 44. False when the
// input ends (or cannot be read) before a "data" chunk.
bool wav_find_data(input_reader &in, wav_header &header, std::uint64_t &skipped);

// SPDX-License-Identifier: MIT
// The reference conversion: slow and plain on purpose, so that it is easy to see it is right.
#include "reference_converter.h"

#include <cstdint>
#include <cstdio>

#include <gsm.h>

namespace {

// Converts a WAV held in memory into 38-byte GSM records, along with the messages and exit status
// of the run. Both overloads of reference_convert wrap their input in a reference object and call
// convert once, which checks the header, finds the data chunk, then thins, mixes and encodes the
// samples. Text, status and records gather in the shared run, which fail or done settles and
// returns. Templates let the same steps read a plain vector or a sparse file.
std::uint64_t size_of(const std::vector<unsigned char> &f) {
  return f.size();
}

std::uint64_t size_of(const sparse_bytes &f) {
  return f.size;
}

// Reads little-endian by starting at the highest byte: 40 1F 00 00 gives 0x1F40, or 8000. The
// caller must know that the bytes lie inside the file.
template <typename bytes> std::uint32_t field(const bytes &f, std::uint64_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i)
    v = v << 8 | f[at + i];
  return v;
}

template <typename bytes> bool id_is(const bytes &f, std::uint64_t at, const char *id) {
  for (int i = 0; i < 4; ++i)
    if (f[at + i] != static_cast<unsigned char>(id[i]))
      return false;
  return true;
}

template <typename bytes> struct reference {
  const bytes &file;
  reference_run run;

  // Keeps the messages gathered so far but drops the records, even those already encoded.
  reference_run fail(const char *message) {
    run.messages += message;
    run.status = 1;
    run.output.reset();
    return run;
  }

  reference_run done(const char *warning) {
    run.messages += warning;
    run.messages += "Done!\n\n";
    run.status = 0;
    return run;
  }

  void print_percent(long long percent) {
    char line[32];
    std::snprintf(line, sizeof line, "%3lld%%\r", percent);
    run.messages += line;
  }

  reference_run convert(bool measurable);
};

// The order of the checks matters: a file with several faults reports just the first, and the
// description appears only once the format tag has passed.
template <typename bytes> reference_run reference<bytes>::convert(bool measurable) {
  const std::uint64_t file_size = size_of(file);
  if (file_size < 44)
    return fail("Can't read WAV header!\n\n");
  if (!id_is(file, 0, "RIFF") || !id_is(file, 8, "WAVE") || !id_is(file, 12, "fmt ") ||
      field(file, 16, 4) != 16)
    return fail("Unknown WAV format!\n\n");
  if (field(file, 20, 2) != 1)
    return fail("WAV isn't in PCM format!\n\n");
  const std::uint32_t channels = field(file, 22, 2);
  const std::uint32_t rate = field(file, 24, 4);
  const std::uint32_t bits = field(file, 34, 2);
  char description[100];
  std::snprintf(description, sizeof description,
                "Input file is a %u-channel, %u Hz, %u-bit WAV.\n\n", channels, rate, bits);
  run.messages += description;
  if (bits != 8 && bits != 16)
    return fail("The number of bits per sample must be 8 or 16!\n\n");
  if (channels != 1 && channels != 2)
    return fail("The number of channels must be 1 or 2!\n\n");
  if (rate < 8000)
    return fail("Sampling rate of the WAV must be 8 kHz or greater!\n\n");
  if (rate > 8000)
    run.messages += "WARNING: downsampling to 8 kHz results in poor quality!\n\n";

  // Chunks other than "data" are passed over, padded to an even size.
  std::uint64_t at = 36;
  while (!id_is(file, at, "data")) {
    // The sum is 64-bit, so a huge chunk size cannot wrap it. A chunk of 5 bytes advances by 8 + 5
    // + 1 = 14.
    std::uint64_t next = at + 8 + field(file, at + 4, 4) + (field(file, at + 4, 4) & 1);
    if (next + 8 > file_size)
      return fail("Can't read WAV header!\n\n");
    at = next;
  }
  const std::uint64_t data_size = field(file, at + 4, 4);
  at += 8;

  // The percentage: the length of a file; the declared length of a stream; none for a stream
  // that declared no data, which then runs to its end.
  const bool to_the_end = !measurable && data_size == 0;
  // A 16044-byte file gives a step of 160; starting from 44, 16-bit mono reaches 1% after 58
  // frames.
  const long long progress_step =
      static_cast<long long>(measurable ? file_size : at + data_size) / 100;
  long long progress = static_cast<long long>(at);
  long long percent = 0;
  print_percent(percent);

  gsm encoder = gsm_create();
  gsm_signal block[160];
  int fill = 0;
  std::uint64_t accumulator = 0;
  std::uint64_t data_count = 0;
  // From here on a successful run has an output, even if it holds no records.
  run.output.emplace();
  const std::uint32_t frame_bytes = channels * bits / 8;
  while (to_the_end || data_count < data_size) {
    unsigned char b[4];
    std::uint32_t got = 0;
    while (got < frame_bytes && at < file_size)
      b[got++] = file[at++];
    data_count += got;
    if (got < frame_bytes) { // the input ended inside or before this frame
      gsm_destroy(encoder);
      if (to_the_end)
        return done(data_count > 0 ? "WARNING: WAV data is longer than its header says!\n\n" : "");
      // With 3 bytes declared and present, a 2-byte frame is cut short after all the declared data
      // was read, so the size itself is wrong. A fourth byte would complete the frame and fail
      // after the loop instead.
      if (data_count >= data_size)
        return fail("Incorrect WAV file size!\n\n");
      return done("WARNING: WAV data is shorter than its header says!\n\n");
    }
    int channel[2];
    for (std::size_t c = 0; c < channels; ++c) {
      if (bits == 16)
        channel[c] = static_cast<std::int16_t>(b[2 * c + 1] << 8 | b[2 * c]);
      else
        channel[c] = (b[c] - 128) * 256;
    }
    // Halving before adding keeps the sum within 16 bits; each half rounds toward zero, so 3 and 3
    // give 2.
    const gsm_signal sample =
        static_cast<gsm_signal>(channels == 2 ? channel[0] / 2 + channel[1] / 2 : channel[0]);
    // At 16000 Hz every second frame is kept; at 44100 Hz the sixth is the first, leaving 3900.
    // One subtraction is enough because the rate is at least 8000.
    accumulator += 8000;
    if (accumulator >= rate) {
      accumulator -= rate;
      block[fill++] = sample;
      // Only full blocks are encoded, so 200 kept samples make one record and the last 40 are
      // dropped.
      if (fill == 160) {
        fill = 0;
        gsm_frame frame;
        gsm_encode(encoder, block, frame);
        run.output->insert(run.output->end(), {0xFE, 0xFE});
        run.output->insert(run.output->end(), frame, frame + 33);
        run.output->insert(run.output->end(), {0x00, 0xA5, 0xA5});
      }
    }
    progress += frame_bytes;
    if (!to_the_end && progress >= progress_step) {
      progress -= progress_step;
      ++percent;
      print_percent(percent);
    }
  }
  gsm_destroy(encoder);
  if (data_count > data_size)
    return fail("Incorrect WAV file size!\n\n");
  return done("");
}

} // namespace

reference_run reference_convert(const std::vector<unsigned char> &file, bool measurable) {
  reference<std::vector<unsigned char>> r{file, {}};
  return r.convert(measurable);
}

// The first part that covers the offset wins. The lower bound is tested first because the unsigned
// subtraction would otherwise wrap.
unsigned char sparse_bytes::operator[](std::uint64_t at) const {
  for (const auto &[offset, part] : parts)
    if (at >= offset && at - offset < part.size())
      return part[at - offset];
  return 0;
}

reference_run reference_convert(const sparse_bytes &file) {
  reference<sparse_bytes> r{file, {}};
  return r.convert(true);
}

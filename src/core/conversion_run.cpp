// SPDX-License-Identifier: MIT
// The conversion run, from opening the input to the closing message.
#include "core/conversion_run.h"

#include <algorithm>
#include <memory>

#include "core/frame_writer.h"
#include "core/input_reader.h"
#include "core/messages.h"
#include "core/wav_header.h"
#include "output/output_file.h"

namespace {

// What a run holds, declared so that its end releases the encoder, then the input, then the
// output (removed unless committed).
struct run_state {
  std::FILE *messages = nullptr;
  output_file out;
  input_file input;
  frame_writer writer;
  std::unique_ptr<input_reader> reader =
      std::make_unique<input_reader>(); // too large for the stack
};

// The one way out after a failure: the message, then the run's end releases everything.
int abandon(run_state &r, const char *message) {
  if (message != nullptr)
    std::fputs(message, r.messages);
  return 1;
}

// A complete conversion; `warning` (when not null) says the data did not match its header.
int end_complete(run_state &r, const char *warning) {
  frame_writer_release(r.writer);
  r.input.close();
  if (!r.out.commit(r.messages))
    return 1;
  if (warning != nullptr)
    std::fputs(warning, r.messages);
  std::fputs(done, r.messages);
  return 0;
}

// How far the sample data goes and how its percentage is scaled.
struct data_extent {
  std::uint64_t size = 0;          // bytes of sample data to convert
  bool size_known = true;          // false: to the end of the input, printing no percentage
  std::int64_t first_progress = 0; // the bytes before the data count towards the first percent
  std::int64_t progress_step = 0;  // bytes per percent
};

// A file is measured by its length. A pipe cannot be, so its percentage is scaled by the length
// its header declares; a stream that declares no data at all (as some producers writing to a
// pipe do) has an unknown length, and is converted to its end.
data_extent measure_data(std::int64_t input_length, std::uint64_t bytes_before_data,
                         std::uint32_t data_size) {
  data_extent e;
  e.size = data_size;
  e.first_progress = static_cast<std::int64_t>(bytes_before_data);
  if (input_length >= 0) {
    e.progress_step = input_length / 100;
  } else if (data_size != 0) {
    e.progress_step = static_cast<std::int64_t>(bytes_before_data + data_size) / 100;
  } else {
    e.size = UINT64_MAX;
    e.size_known = false;
    e.progress_step = INT64_MAX; // never reached
  }
  return e;
}

// One input format: how many bytes a sample and a sample frame take, and a frame's mono sample.
template <bool wide, bool stereo> struct frame_format {
  static constexpr int sample_bytes = wide ? 2 : 1;
  static constexpr int frame_bytes = stereo ? 2 * sample_bytes : sample_bytes;

  static gsm_signal sample(const unsigned char *p) {
    if constexpr (wide)
      return sample_from_16bit(p[0], p[1]);
    else
      return sample_from_8bit(p[0]);
  }
  static gsm_signal mono(const unsigned char *p) {
    if constexpr (stereo)
      return mix_stereo(sample(p), sample(p + sample_bytes));
    else
      return sample(p);
  }
};

// Takes the next sample frame a byte at a time: one that straddles the buffer's end, or the last
// one of the input. How many of its bytes there were.
template <int frame_bytes>
int take_straddling_frame(input_reader &reader, unsigned char (&frame)[frame_bytes]) {
  int got = 0;
  for (int c; got < frame_bytes && (c = input_reader_get(reader)) >= 0; ++got)
    frame[got] = static_cast<unsigned char>(c);
  return got;
}

// How a run ends whose input stopped `got` bytes into a sample frame, `data_count` bytes into the
// data.
int end_short(run_state &r, const data_extent &extent, std::uint64_t data_count, int got) {
  if (r.reader->failed)
    return abandon(r, cant_read_input);
  // A partial last frame of a stream of unknown length is dropped.
  if (!extent.size_known)
    return end_complete(r, data_count + got > 0 ? data_long : nullptr);
  // All declared bytes were there, but they end inside a sample frame.
  if (data_count + got >= extent.size)
    return abandon(r, wrong_size);
  return end_complete(r, data_short);
}

// The conversion loop, one pass per sample frame, made for each input format so that a pass
// holds no format tests. Frames are taken in runs straight from the input buffer; only a frame
// that straddles the buffer's end, or the end of the input, takes the slow road.
template <bool wide, bool stereo>
int convert_data(run_state &r, std::uint32_t sample_rate, const data_extent &extent) {
  using format = frame_format<wide, stereo>;
  constexpr int frame_bytes = format::frame_bytes;
  progress_meter progress{extent.first_progress, extent.progress_step};
  rate_reducer rate{0, sample_rate};
  const bool downsampling = sample_rate > 8000;
  // The block being filled for the writer. Its index is a local so that it stays in a register.
  gsm_signal block[samples_per_block];
  int fill = 0;
  std::fprintf(r.messages, progress_line, progress.percent);

  // One pass over the sample frame at p; false when a record could not be written. Only a kept
  // frame is decoded, since a dropped one cannot change the output.
  const auto pass = [&](const unsigned char *p) {
    if (!downsampling || rate_keep(rate)) {
      block[fill++] = format::mono(p);
      if (fill == samples_per_block) {
        fill = 0;
        if (!frame_writer_write(r.writer, block))
          return false;
      }
    }
    if (progress_advance(progress, frame_bytes))
      std::fprintf(r.messages, progress_line, progress.percent);
    return true;
  };

  std::uint64_t data_count = 0;
  while (data_count < extent.size) {
    // Whole frames in the buffer, up to the last one the data size reaches into.
    const std::uint64_t run =
        std::min<std::uint64_t>((r.reader->end - r.reader->pos) / frame_bytes,
                                (extent.size - data_count - 1) / frame_bytes + 1);
    if (run == 0) {
      unsigned char frame[frame_bytes];
      const int got = take_straddling_frame(*r.reader, frame);
      if (got < frame_bytes)
        return end_short(r, extent, data_count, got);
      data_count += frame_bytes;
      if (!pass(frame))
        return abandon(r, cant_write_output);
      continue;
    }
    const unsigned char *p = r.reader->pos;
    for (const unsigned char *end = p + run * frame_bytes; p < end; p += frame_bytes) {
      if (downsampling) {
        // Frames dropped before the next kept one, that add no percent, only move counters.
        const std::uint64_t quiet = progress_quiet_passes(
            progress,
            std::min<std::uint64_t>(rate_frames_to_keep(rate), (end - p) / frame_bytes) - 1,
            frame_bytes);
        rate_drop(rate, quiet);
        progress_pass_over(progress, quiet, frame_bytes);
        p += quiet * frame_bytes;
      }
      if (!pass(p))
        return abandon(r, cant_write_output);
    }
    r.reader->pos = p;
    data_count += run * frame_bytes;
  }
  if (data_count > extent.size)
    return abandon(r, wrong_size);
  return end_complete(r, nullptr);
}

} // namespace

int run_conversion(const file_names &names, std::FILE *messages, std::size_t read_size) {
  run_state r;
  r.messages = messages;
  // Records never start as a WAV does, so an existing output that holds one is someone's sound
  // (`tunskel *.wav` with two files names the second as the output), never an earlier result.
  output_rules rules;
  rules.keep_wav = true;
  if (!r.input.open(names.input, messages) || !r.out.create(names.output, r.input, rules, messages))
    return 1;

  // The length only scales the percentage; a pipe cannot seek, which gives -1.
  const std::int64_t length = platform_input_length(r.input.file);
  input_reader_init(*r.reader, r.input.file.handle, read_size, r.input.file.regular);

  unsigned char header_bytes[wav_header_size];
  if (input_reader_read(*r.reader, header_bytes, sizeof header_bytes) != sizeof header_bytes)
    return abandon(r, cant_read_header);
  wav_header header = wav_header_parse(header_bytes);
  if (!wav_header_accept(header, messages))
    return abandon(r, nullptr);
  std::uint64_t skipped = 0;
  if (!wav_find_data(*r.reader, header, skipped))
    return abandon(r, cant_read_header);
  if (!frame_writer_create(r.writer, r.out.stream))
    return abandon(r, no_memory);

  const data_extent extent = measure_data(length, wav_header_size + skipped, header.data_size);
  const bool wide = header.bits_per_sample == 16;
  if (header.channels == 2)
    return wide ? convert_data<true, true>(r, header.sample_rate, extent)
                : convert_data<false, true>(r, header.sample_rate, extent);
  return wide ? convert_data<true, false>(r, header.sample_rate, extent)
              : convert_data<false, false>(r, header.sample_rate, extent);
}

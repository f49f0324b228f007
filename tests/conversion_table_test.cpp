// SPDX-License-Identifier: MIT
// Every input format, many rates and sizes, and each odd shape of data the converter meets,
// judged byte for byte by the reference conversion: standard output, the exit status and the
// output file. Each file goes through the built program (64 KiB reads) and through the run in
// this process with 7-byte reads, so that sample frames straddle every refill.
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/resource.h>

#include "converter_runs.h"
#include "core/conversion_run.h"
#include "reference_converter.h"

namespace {

struct table_case {
  std::string what;
  bytes file;
  bool stream = false; // fed through a FIFO, so that it cannot be measured
};

// Random sound with channels that differ, odd and negative values and every byte value. Its
// loudness changes every 64 samples. The encoder keeps only the top 13 bits of a sample, so quiet
// sound must still span several of those steps: a wrong sample (a frame kept one too early) must
// change the records, not only its lowest bits.
bytes noise(std::size_t n, unsigned bits, std::mt19937 &random) {
  bytes b;
  for (std::size_t i = 0; b.size() < n; ++i) {
    const int loudness[] = {40, 700, 32767};
    std::uniform_int_distribution<int> value(-loudness[i / 64 % 3] - 1, loudness[i / 64 % 3]);
    if (bits == 8)
      b.push_back(static_cast<unsigned char>(128 + value(random) / 256));
    else
      put_le16(b, static_cast<std::uint16_t>(value(random)));
  }
  b.resize(n);
  return b;
}

// A header whose chunk at offset 36 is `first_chunk` (not "data"), then a JUNK chunk of odd size
// and its pad byte, then the data chunk.
bytes with_chunks(wav_fields f, const bytes &data, std::uint32_t first_chunk) {
  f.data_id = "LIST";
  f.data_size = first_chunk;
  bytes b = wav_header_bytes(f);
  b.resize(b.size() + first_chunk + (first_chunk & 1), 'L');
  put_id(b, "JUNK");
  put_le32(b, 7);
  b.resize(b.size() + 8, 'J');
  put_id(b, "data");
  put_le32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

std::vector<table_case> cases_for(unsigned bits, unsigned channels) {
  std::mt19937 random(bits * 10 + channels);
  const std::uint32_t rates[] = {8000,  8001,  11025, 16000,  22050,   44100,
                                 48000, 96000, 12345, 100003, 1234567, 4000000000u};
  const std::size_t frame_bytes = std::size_t{bits} / 8 * channels;
  const std::size_t most_bytes = 1200000;
  std::vector<table_case> cases;
  for (std::uint32_t rate : rates) {
    wav_fields f;
    f.bits = bits;
    f.channels = channels;
    f.rate = rate;
    const std::string at = std::to_string(rate) + " Hz, ";
    // Input frames that give the first 160 kept samples, a whole block.
    const std::size_t block = (160 * std::uint64_t{rate} + 7999) / 8000;
    for (std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{37}, block - 1, block,
                               block + 1, 3 * block + 5}) {
      if (frames * frame_bytes <= most_bytes)
        cases.push_back({at + std::to_string(frames) + " frames",
                         wav_file(f, noise(frames * frame_bytes, bits, random))});
    }
    const std::size_t frames = block + 1 <= most_bytes / frame_bytes ? block + 1 : 37;
    const bytes data = noise(frames * frame_bytes, bits, random);
    const auto size = static_cast<std::int64_t>(data.size());
    bytes trailing = data;
    trailing.resize(data.size() + 1000, 0x55);
    cases.push_back({at + "size not whole frames", wav_file(f, data, size + 1)});
    cases.push_back(
        {at + "size not whole frames, more bytes after", wav_file(f, trailing, size + 1)});
    cases.push_back({at + "data shorter than declared", wav_file(f, data, size + 1000)});
    cases.push_back({at + "bytes after the data", wav_file(f, trailing, size)});
    cases.push_back({at + "chunks before the data", with_chunks(f, data, 7)});
    cases.push_back({at + "large chunk before the data", with_chunks(f, data, 999)});
    cases.push_back({at + "stream", wav_file(f, data), true});
    cases.push_back({at + "stream after chunks", with_chunks(f, data, 999), true});
    cases.push_back({at + "stream with a placeholder size", wav_file(f, data, 0x7FFFF000), true});
    cases.push_back({at + "stream declaring no data", wav_file(f, trailing, 0), true});
    // Half a sample frame where a whole one would complete the second block, and more declared.
    const std::size_t two_blocks = (320 * std::uint64_t{rate} + 7999) / 8000;
    if (frame_bytes > 1 && two_blocks * frame_bytes <= most_bytes) {
      const bytes cut = noise(two_blocks * frame_bytes - 1, bits, random);
      cases.push_back({at + "half a frame that would complete a block",
                       wav_file(f, cut, static_cast<std::int64_t>(cut.size()) + 100)});
    }
    bytes short_header = wav_file(f, {});
    short_header.resize(40);
    cases.push_back({at + "stream of a short header", short_header, true});
  }
  return cases;
}

// The run in this process, its messages caught in memory.
reference_run run_here(const temp_dir &dir, std::size_t read_size) {
  char *text = nullptr;
  std::size_t length = 0;
  std::FILE *messages = open_memstream(&text, &length);
  reference_run r;
  r.status = run_conversion({dir / "in.wav", dir / "out.gsm"}, messages, read_size);
  std::fclose(messages);
  r.messages.assign(text, length);
  std::free(text);
  if (exists(dir / "out.gsm"))
    r.output = read_file(dir / "out.gsm");
  return r;
}

// `start` is what the program prints before the run's own messages.
void expect_same(const reference_run &expected, const reference_run &got, const std::string &start,
                 const std::string &how) {
  EXPECT_EQ(got.messages, start + expected.messages) << how;
  EXPECT_EQ(got.status, expected.status) << how;
  ASSERT_EQ(got.output.has_value(), expected.output.has_value()) << how;
  if (expected.output) {
    EXPECT_TRUE(*got.output == *expected.output)
        << how << ": " << got.output->size() << " bytes, expected " << expected.output->size();
  }
}

// Runs the program on `file` and the run in this process with tiny reads, and compares both with
// the reference conversion.
reference_run judge_by_reference(const bytes &file, bool stream, const std::string &how) {
  reference_run expected = reference_convert(file, !stream);
  temp_dir dir;
  run_result program;
  if (stream) {
    program = convert_stream(dir, file);
  } else {
    write_file(dir / "in.wav", file);
    program = convert(dir, {"in.wav", "out.gsm"});
  }
  reference_run got{program.out, program.status, std::nullopt};
  if (exists(dir / "out.gsm"))
    got.output = read_file(dir / "out.gsm");
  expect_same(expected, got, names("in.wav", "out.gsm"), how);
  if (!stream) {
    std::filesystem::remove(dir / "out.gsm");
    expect_same(expected, run_here(dir, 7), "", how + ", 7-byte reads");
  }
  return expected;
}

void check_table(unsigned bits, unsigned channels) {
  for (const table_case &c : cases_for(bits, channels))
    judge_by_reference(c.file, c.stream,
                       std::to_string(bits) + "-bit, " + std::to_string(channels) + " channels, " +
                           c.what);
}

} // namespace

TEST(conversion_table, mono_8bit) {
  check_table(8, 1);
}
TEST(conversion_table, stereo_8bit) {
  check_table(8, 2);
}
TEST(conversion_table, mono_16bit) {
  check_table(16, 1);
}
TEST(conversion_table, stereo_16bit) {
  check_table(16, 2);
}

// Real files whose two channels differ, from sox and from ffmpeg (which writes a LIST chunk, and
// placeholder sizes when it writes to a pipe).
TEST(conversion_table, real_files_with_channels_that_differ) {
  temp_dir dir;
  const run_options in = {.dir = dir.path.string()};
  const std::string two_tones = "ffmpeg -v error -f lavfi -i sine=f=440:d=1.3:r=48000 -f lavfi "
                                "-i sine=f=1000:d=1.3:r=48000 -filter_complex amerge=inputs=2 ";
  ASSERT_EQ(shell("sox -n -r 44100 -c 2 -b 16 sox16.wav synth 1.2 sine 440 sine 660", in), 0);
  ASSERT_EQ(
      shell("sox -n -r 22050 -c 2 -b 8 -e unsigned sox8.wav synth 1.1 sine 300 square 517 gain -3",
            in),
      0);
  ASSERT_EQ(shell(two_tones + "-c:a pcm_s16le ffmpeg16.wav", in), 0);
  ASSERT_EQ(shell(two_tones + "-c:a pcm_u8 -ar 11025 -f wav - | cat > piped8.wav", in), 0);
  for (const char *name : {"sox16.wav", "sox8.wav", "ffmpeg16.wav", "piped8.wav"}) {
    const bytes file = read_file(dir / name);
    const std::size_t sample_bytes = file[34] / 8; // bits per sample, from the header
    bool channels_differ = false;
    // The sound runs to the end of these files, so frames are counted back from there.
    for (std::size_t at = file.size() - 2 * sample_bytes; at > file.size() / 2;
         at -= 32 * sample_bytes)
      channels_differ |= file[at] != file[at + sample_bytes];
    ASSERT_TRUE(channels_differ) << name;
    const reference_run expected =
        judge_by_reference(file, std::string(name).starts_with("piped"), name);
    EXPECT_EQ(expected.status, 0) << name;
    EXPECT_GT(expected.output->size(), 38u * 50) << name;
  }
}

// A record that cannot be written (here a file size limit, as a full disk gives) ends the run
// with its message and leaves no output, whichever road its block's last frame took: in reads of
// 1 byte every frame of 16-bit sound straddles the buffer's end, in 64 KiB reads none does.
TEST(conversion_table, a_record_that_cannot_be_written_ends_the_run_on_either_road) {
  std::mt19937 random(7);
  wav_fields f;
  f.bits = 16;
  f.channels = 2;
  temp_dir dir;
  // More records than one buffer of the output holds, so that a record's write reaches the file.
  write_file(dir / "in.wav", wav_file(f, noise(4 * 160 * 400, 16, random)));
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{65536}}) {
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    const rlimit none{0, was.rlim_max};
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    const reference_run got = run_here(dir, read_size);
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, ignored);
    EXPECT_EQ(got.status, 1) << read_size;
    EXPECT_TRUE(got.messages.ends_with("Can't write to outfile!\n\n"))
        << read_size << ": " << got.messages;
    EXPECT_FALSE(got.output.has_value()) << read_size;
  }
}

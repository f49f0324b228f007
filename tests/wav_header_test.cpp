// SPDX-License-Identifier: MIT
// Header parsing, the acceptance rules and their order, and the walk to the data chunk.
#include "core/wav_header.h"

#include <fcntl.h>

#include "test_support.h"

namespace {

// Builds the line that the accept step is expected to print about its input. The longest possible
// result, with a 20-digit rate, stays well under 128 characters, so nothing is cut off.
const std::string described(unsigned channels, unsigned long rate, unsigned bits) {
  char line[128];
  std::snprintf(line, sizeof line, "Input file is a %u-channel, %lu Hz, %u-bit WAV.\n\n", channels,
                rate, bits);
  return line;
}

// One row of the acceptance table. `messages` is the entire expected output, so an extra, missing
// or reordered line fails the row as surely as a wrong verdict.
struct accept_case {
  const char *what;
  wav_fields fields;
  bool accepted;
  std::string messages;
};

// Captures in memory what wav_header_accept prints, and hands its verdict back through `accepted`.
std::string accept_messages(const wav_fields &f, bool &accepted) {
  bytes b = wav_header_bytes(f);
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *messages = open_memstream(&text, &size);
  accepted = wav_header_accept(wav_header_parse(b.data()), messages);
  // The close has to come first: open_memstream brings `text` and `size` up to date only on a
  // flush or close. The buffer then belongs to the caller, hence the free below.
  std::fclose(messages);
  std::string s(text, size);
  std::free(text);
  return s;
}

// Starts from the default fields and changes only what the lambda names, so a row differs from the
// plain 8 kHz case just where it says. The lambdas must capture nothing, or they would not convert
// to this function pointer.
wav_fields with(void (*change)(wav_fields &)) {
  wav_fields f;
  change(f);
  return f;
}

} // namespace

TEST(wav_header, parse_assembles_little_endian_fields) {
  wav_fields f;
  f.channels = 2;
  // The four bytes all differ, so any wrong order shows: they are stored as 78 56 34 12.
  f.rate = 0x12345678;
  f.bits = 0x0810;
  f.data_size = 0xFEDCBA98;
  wav_header h = wav_header_parse(wav_header_bytes(f).data());
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.sample_rate, 0x12345678u);
  EXPECT_EQ(h.bits_per_sample, 0x0810);
  EXPECT_EQ(h.data_size, 0xFEDCBA98u);
  // These two were not set above, so they check the builder's defaults, a 16-byte fmt chunk with
  // tag 1.
  EXPECT_EQ(h.fmt_size, 16u);
  EXPECT_EQ(h.format_tag, 1);
}

TEST(wav_header, acceptance_rules_in_order) {
  const std::string unknown = "Unknown WAV format!\n\n";
  const std::string bits = "The number of bits per sample must be 8 or 16!\n\n";
  const std::string warning = "WARNING: downsampling to 8 kHz results in poor quality!\n\n";
  // Rows that break two rules pin the order, as only the first broken rule is reported: layout,
  // tag, bits, channels, then rate. The descriptive line comes after the tag check, so "float"
  // expects none while "24-bit" does. Rates 7999, 8000 and 8001 mark the edges of refusal, silence
  // and warning. 0xFFFFFFFF would be -1 if taken as signed, and be refused.
  const accept_case cases[] = {
      {"plain 8 kHz", {}, true, described(1, 8000, 16)},
      {"8001 Hz warns", with([](wav_fields &f) { f.rate = 8001; }), true,
       described(1, 8001, 16) + warning},
      {"8-bit stereo 44.1 kHz",
       with([](wav_fields &f) { f.channels = 2, f.bits = 8, f.rate = 44100; }), true,
       described(2, 44100, 8) + warning},
      {"RIFX", with([](wav_fields &f) { f.riff = "RIFX"; }), false, unknown},
      {"riff", with([](wav_fields &f) { f.riff = "riff"; }), false, unknown},
      {"not WAVE", with([](wav_fields &f) { f.wave = "AVI "; }), false, unknown},
      {"fmt without space", with([](wav_fields &f) { f.fmt = "fmt\0"; }), false, unknown},
      {"fmt size 18 PCM", with([](wav_fields &f) { f.fmt_size = 18; }), false, unknown},
      {"fmt size 40", with([](wav_fields &f) { f.fmt_size = 40; }), false, unknown},
      {"layout before tag", with([](wav_fields &f) { f.fmt_size = 18, f.format_tag = 3; }), false,
       unknown},
      {"float", with([](wav_fields &f) { f.format_tag = 3; }), false,
       "WAV isn't in PCM format!\n\n"},
      {"24-bit", with([](wav_fields &f) { f.bits = 24; }), false, described(1, 8000, 24) + bits},
      {"bits before channels", with([](wav_fields &f) { f.channels = 4, f.bits = 12; }), false,
       described(4, 8000, 12) + bits},
      {"4 channels", with([](wav_fields &f) { f.channels = 4; }), false,
       described(4, 8000, 16) + "The number of channels must be 1 or 2!\n\n"},
      {"0 channels", with([](wav_fields &f) { f.channels = 0; }), false,
       described(0, 8000, 16) + "The number of channels must be 1 or 2!\n\n"},
      {"7999 Hz", with([](wav_fields &f) { f.rate = 7999; }), false,
       described(1, 7999, 16) + "Sampling rate of the WAV must be 8 kHz or greater!\n\n"},
      {"6000 Hz", with([](wav_fields &f) { f.rate = 6000, f.bits = 8; }), false,
       described(1, 6000, 8) + "Sampling rate of the WAV must be 8 kHz or greater!\n\n"},
      {"channels before rate", with([](wav_fields &f) { f.rate = 0, f.channels = 3; }), false,
       described(3, 0, 16) + "The number of channels must be 1 or 2!\n\n"},
      {"rate is unsigned", with([](wav_fields &f) { f.rate = 0xFFFFFFFF; }), true,
       described(1, 4294967295ul, 16) + warning},
      {"data id not examined", with([](wav_fields &f) { f.data_id = "LIST"; }), true,
       described(1, 8000, 16)},
  };
  for (const accept_case &c : cases) {
    bool accepted = false;
    // This call also sets `accepted`, so it must stay ahead of the check on the next line.
    EXPECT_EQ(accept_messages(c.fields, accepted), c.messages) << c.what;
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }
}

namespace {

// Runs the chunk walk over `after` (the bytes that follow the 44-byte header).
struct walk_result {
  bool found;
  std::string data_id;
  std::uint32_t data_size;
  // Counts from the end of the 44-byte header, which is not part of it.
  std::uint64_t skipped;
  int next_byte;
};

// The file holds only what follows the header, while the header itself is built in memory. Both
// modes open the same ordinary file; the `seekable` flag alone decides how chunks are passed over.
walk_result walk_once(const char *first_id, std::uint32_t first_size, const bytes &after,
                      bool seekable) {
  temp_dir dir;
  write_file(dir / "after", after);
  int fd = open((dir / "after").c_str(), O_RDONLY);
  // One reader shared by all calls, so each call must initialise it again before use.
  static input_reader in;
  input_reader_init(in, fd, input_buffer_size, seekable);
  wav_fields f;
  f.data_id = first_id;
  f.data_size = first_size;
  wav_header h = wav_header_parse(wav_header_bytes(f).data());
  walk_result r{};
  // The walk updates `h` as it goes, so the id and size are copied out only afterwards.
  r.found = wav_find_data(in, h, r.skipped);
  // The id is four bytes with no terminator, hence the explicit length.
  r.data_id.assign(reinterpret_cast<const char *>(h.data_id), 4);
  r.data_size = h.data_size;
  // Shows where the walk left the reader. It must precede the close, since the reader may still
  // have to fetch from `fd`.
  r.next_byte = input_reader_get(in);
  close(fd);
  return r;
}

// The walk reads over chunks from a pipe and seeks over them in a file, to the same end.
walk_result walk(const char *first_id, std::uint32_t first_size, const bytes &after) {
  walk_result read = walk_once(first_id, first_size, after, false);
  const walk_result seeked = walk_once(first_id, first_size, after, true);
  EXPECT_EQ(read.found, seeked.found);
  EXPECT_EQ(read.data_id, seeked.data_id);
  EXPECT_EQ(read.data_size, seeked.data_size);
  EXPECT_EQ(read.skipped, seeked.skipped);
  EXPECT_EQ(read.next_byte, seeked.next_byte);
  // Either result would do, as the two were just compared; a caller's checks therefore cover both
  // modes.
  return read;
}

// `size` is what the chunk claims and `body` is how many bytes really follow, so the two may
// disagree. No pad byte is added for an odd size; the caller has to count it in `body`.
bytes chunk(const char *id, std::uint32_t size, std::size_t body) {
  bytes b;
  put_id(b, id);
  put_le32(b, size);
  b.resize(b.size() + body, 'x');
  return b;
}

bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

} // namespace

TEST(wav_find_data, data_chunk_first_reads_nothing) {
  // The claimed 1000 bytes are not there, only one is: finding the chunk does not depend on its
  // contents being present.
  walk_result r = walk("data", 1000, {7});
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.data_size, 1000u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(r.next_byte, 7);
}

TEST(wav_find_data, passes_over_chunks_padded_to_even) {
  // LIST of 25 bytes (one pad byte), then fact of 4, then data.
  bytes after = bytes(26, 'L') + chunk("fact", 4, 4) + chunk("data", 320, 0) + bytes{9};
  walk_result r = walk("LIST", 25, after);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.data_id, "data");
  EXPECT_EQ(r.data_size, 320u);
  // 26 is the LIST body with its pad, 12 the fact header and body, 8 the data header: 46 in all.
  // The LIST header is not counted, being the end of the 44 bytes.
  EXPECT_EQ(r.skipped, 26u + 12 + 8);
  EXPECT_EQ(r.next_byte, 9);
}

TEST(wav_find_data, end_of_input_before_data) {
  EXPECT_FALSE(walk("LIST", 25, bytes(20, 'L')).found);               // inside the chunk
  EXPECT_FALSE(walk("LIST", 4, bytes(4, 'L') + bytes(5, 'd')).found); // inside the next header
  // With its pad byte this odd size comes to 0x100000000, one more than 32 bits can hold. Seeking
  // past the end of a file succeeds, so a seek alone does not reveal that the input has ended.
  EXPECT_FALSE(walk("JUNK", 0xFFFFFFFF, bytes(100, 0)).found);        // a size past the end
  // An empty chunk is passed at once, and then there is no next header to read.
  EXPECT_FALSE(walk("LIST", 0, {}).found);
}

// The header the decoder writes is the plain one that the tests' own builder makes, every field.
TEST(wav_header, make_writes_every_field) {
  const struct {
    unsigned channels;
    std::uint32_t rate;
    unsigned bits;
    std::uint32_t data_size;
  } cases[] = {
      {1, 8000, 16, 48000}, {2, 44100, 16, 0x7FFFF000}, {2, 48000, 8, 3}, {1, 11025, 8, 0}};
  for (const auto &c : cases) {
    // Left uninitialised, so a byte that wav_header_make fails to write is not reliably hidden by
    // a zero.
    unsigned char made[wav_header_size];
    wav_header_make(made, c.channels, c.rate, c.bits, c.data_size);
    wav_fields f;
    f.channels = c.channels;
    f.rate = c.rate;
    f.bits = c.bits;
    f.data_size = c.data_size;
    // Compares the whole header at once, including the fields this test leaves to the builder.
    EXPECT_EQ(bytes(made, made + wav_header_size), wav_header_bytes(f)) << c.rate;
  }
}

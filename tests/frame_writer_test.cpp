// SPDX-License-Identifier: MIT
// The frame-record writer: record framing, and frames equal to libgsm's own command-line encoder
// on the same samples.
#include "core/frame_writer.h"

#include "test_support.h"

namespace {

// Writes the samples, a whole number of blocks, through one writer and returns the file's bytes.
bytes write_records(const temp_dir &dir, const std::vector<std::int16_t> &samples) {
  std::string name = dir / "records";
  std::FILE *out = std::fopen(name.c_str(), "wb");
  frame_writer w;
  EXPECT_TRUE(frame_writer_create(w, out));
  for (std::size_t i = 0; i + samples_per_block <= samples.size(); i += samples_per_block)
    EXPECT_TRUE(frame_writer_write(w, samples.data() + i));
  frame_writer_release(w);
  std::fclose(out);
  return read_file(name);
}

} // namespace

TEST(frame_writer, records_wrap_the_encoders_frames) {
  temp_dir dir;
  std::vector<std::int16_t> samples = test_samples(160 * 50, 8000);
  samples[4000] = -32768; // extremes go through unchanged
  samples[4001] = 32767;
  bytes records = write_records(dir, samples);
  bytes frames = toast_frames(dir, samples);
  ASSERT_EQ(records.size(), 50u * 38);
  ASSERT_EQ(frames.size(), 50u * 33);
  for (std::size_t i = 0; i < 50; ++i) {
    const unsigned char *r = records.data() + i * 38;
    EXPECT_EQ(r[0], 0xFE);
    EXPECT_EQ(r[1], 0xFE);
    EXPECT_EQ(r[2] >> 4, 0xD) << "frame signature";
    EXPECT_EQ(bytes(r + 2, r + 35), bytes(frames.begin() + i * 33, frames.begin() + (i + 1) * 33))
        << "frame " << i;
    EXPECT_EQ(r[35], 0x00);
    EXPECT_EQ(r[36], 0xA5);
    EXPECT_EQ(r[37], 0xA5);
  }
}

TEST(frame_writer, a_failed_record_write_is_reported) {
  temp_dir dir;
  write_file(dir / "records", {});
  std::FILE *reader = std::fopen((dir / "records").c_str(), "rb");
  std::setvbuf(reader, nullptr, _IONBF, 0); // unbuffered, so the write itself fails
  frame_writer w;
  ASSERT_TRUE(frame_writer_create(w, reader)); // a stream open for reading refuses writes
  const gsm_signal silence[samples_per_block] = {};
  EXPECT_FALSE(frame_writer_write(w, silence));
  frame_writer_release(w);
  std::fclose(reader);
}

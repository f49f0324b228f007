// The frame-record writer: block boundaries, record framing, and frames equal to libgsm's own
// command-line encoder on the same samples.
#include "frame_writer.h"

#include "test_support.h"

namespace {

// Puts the samples through a writer into a file and returns the file's bytes.
bytes write_records(const temp_dir &dir, const std::vector<std::int16_t> &samples) {
  std::string name = dir / "records";
  std::FILE *out = std::fopen(name.c_str(), "wb");
  frame_writer w;
  EXPECT_TRUE(frame_writer_create(w, out));
  for (std::int16_t s : samples)
    EXPECT_TRUE(frame_writer_put(w, s));
  frame_writer_release(w);
  std::fclose(out);
  return read_file(name);
}

} // namespace

TEST(frame_writer, whole_blocks_only) {
  temp_dir dir;
  const std::size_t counts[][2] = {{0, 0},   {159, 0}, {160, 1}, {319, 1},
                                   {320, 2}, {479, 2}, {480, 3}};
  for (const auto &c : counts)
    EXPECT_EQ(write_records(dir, test_samples(c[0], 8000)).size(), c[1] * 38) << c[0] << " samples";
}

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
  std::string name = dir / "records";
  std::FILE *out = std::fopen(name.c_str(), "wb");
  std::setvbuf(out, nullptr, _IONBF, 0); // no buffer, so the write itself fails
  std::FILE *reader = std::fopen(name.c_str(), "rb");
  std::fclose(out);
  frame_writer w;
  ASSERT_TRUE(frame_writer_create(w, reader)); // a stream open for reading refuses writes
  for (int i = 0; i < 159; ++i)
    EXPECT_TRUE(frame_writer_put(w, 0));
  EXPECT_FALSE(frame_writer_put(w, 0));
  frame_writer_release(w);
  std::fclose(reader);
}

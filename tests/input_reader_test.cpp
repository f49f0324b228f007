// SPDX-License-Identifier: MIT
// The input buffer: bytes across refills, skips, and a read error told apart from the end.
#include "core/input_reader.h"

#include <fcntl.h>

#include "test_support.h"

// The same bytes whether skipping reads (a pipe) or seeks (a file), and a skip past the end of a
// file says how far it got.
TEST(input_reader, reads_and_skips_across_refills) {
  temp_dir dir;
  bytes data(3 * input_buffer_size + 17);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<unsigned char>(i * 7);
  write_file(dir / "f", data);
  for (const bool seekable : {false, true}) {
    int fd = open((dir / "f").c_str(), O_RDONLY);
    static input_reader in;
    input_reader_init(in, fd, input_buffer_size, seekable);
    unsigned char first[10];
    ASSERT_EQ(input_reader_read(in, first, 10), 10u);
    EXPECT_EQ(bytes(first, first + 10), bytes(data.begin(), data.begin() + 10));
    ASSERT_EQ(input_reader_skip(in, 2 * input_buffer_size), 2 * input_buffer_size);
    std::size_t at = 10 + 2 * input_buffer_size;
    for (; at < data.size() - 7; ++at)
      ASSERT_EQ(input_reader_get(in), data[at]) << at;
    EXPECT_EQ(input_reader_skip(in, 5), 5u);
    EXPECT_EQ(input_reader_get(in), data[at + 5]);
    EXPECT_EQ(input_reader_skip(in, 5), 1u);
    EXPECT_EQ(input_reader_get(in), -1);
    EXPECT_FALSE(in.failed);
    EXPECT_EQ(input_reader_skip(in, 5), 0u);
    close(fd);
  }
  // Seeking, a skip that runs past the end of the file stops there.
  int fd = open((dir / "f").c_str(), O_RDONLY);
  static input_reader in;
  input_reader_init(in, fd, 100, true);
  ASSERT_TRUE(input_reader_refill(in));
  EXPECT_EQ(in.end - in.pos, 100) << "a refill reads no more than its capacity";
  in.pos = in.end;
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(input_reader_skip(in, std::uint64_t{1} << 40), data.size());
  EXPECT_EQ(input_reader_get(in), -1);
  close(fd);
}

TEST(input_reader, a_read_error_is_not_the_end) {
  temp_dir dir;
  int fd = open(dir.path.c_str(), O_RDONLY); // a folder opens, but reading it fails
  static input_reader in;
  input_reader_init(in, fd);
  EXPECT_EQ(input_reader_get(in), -1);
  EXPECT_TRUE(in.failed);
  close(fd);
}

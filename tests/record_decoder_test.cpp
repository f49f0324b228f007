// SPDX-License-Identifier: MIT
// Checking one record: framing bytes and frame signature; the limit on how much sound a run
// decodes.
#include "core/record_decoder.h"

#include <fcntl.h>
#include <thread>

#include "test_support.h"

TEST(record_decoder, record_check) {
  unsigned char good[38] = {0xFE, 0xFE, 0xD3};
  good[36] = good[37] = 0xA5;
  EXPECT_EQ(record_check(good), record_fault::none);
  const struct {
    int at;
    unsigned char value;
    record_fault fault;
  } cases[] = {{0, 0xFF, record_fault::framing},   {1, 0x00, record_fault::framing},
               {35, 0x01, record_fault::framing},  {36, 0xA4, record_fault::framing},
               {37, 0x00, record_fault::framing},  {2, 0xC3, record_fault::signature},
               {2, 0xE0, record_fault::signature}, {2, 0xDF, record_fault::none},
               {2, 0xD0, record_fault::none},      {20, 0x00, record_fault::none}};
  for (const auto &c : cases) {
    unsigned char r[38];
    std::copy(good, good + 38, r);
    r[c.at] = c.value;
    EXPECT_EQ(record_check(r), c.fault) << "byte " << c.at << " = " << int{c.value};
  }
}

namespace {

// The messages of a decoder run from the description on, with at most `limit` records.
std::string decode_messages(const std::string &in, const std::string &out, std::uint64_t limit,
                            int &status) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *messages = open_memstream(&text, &size);
  status = run_decode(in, out, false, messages, limit);
  std::fclose(messages);
  std::string result(text, size);
  std::free(text);
  return result;
}

} // namespace

// The limit is reached by a file before the output is made, and by a pipe when the record past it
// comes; a last record that is incomplete is reported as that, the first problem in the file.
TEST(record_decoder, record_limit_and_incomplete_records) {
  bytes record(38, 0);
  record[0] = record[1] = 0xFE;
  record[2] = 0xD0;
  record[36] = record[37] = 0xA5;
  bytes three;
  for (int i = 0; i < 3; ++i)
    three.insert(three.end(), record.begin(), record.end());
  bytes four = three;
  four.insert(four.end(), record.begin(), record.end());
  bytes three_and_a_bit = three;
  three_and_a_bit.insert(three_and_a_bit.end(), record.begin(), record.begin() + 10);
  const std::string too_long =
      "The records hold more sound than a WAV file can: at most 3 records!\n\n";
  const struct {
    const bytes *records;
    std::string message;
  } cases[] = {
      {&three, "3 records, 0.06 seconds of sound.\n\nDone!\n\n"},
      {&four, too_long},
      {&three_and_a_bit,
       "Record 3 at byte 114 is incomplete: the file's length is not a multiple of 38!\n\n"},
  };
  for (const bool piped : {false, true}) {
    for (const auto &c : cases) {
      temp_dir dir;
      int status = -1;
      std::string messages;
      if (piped) {
        ASSERT_EQ(mkfifo((dir / "in.gsm").c_str(), 0644), 0);
        std::thread feed([&] {
          const int fd = open((dir / "in.gsm").c_str(), O_WRONLY);
          EXPECT_EQ(write(fd, c.records->data(), c.records->size()),
                    static_cast<ssize_t>(c.records->size()));
          close(fd);
        });
        messages = decode_messages(dir / "in.gsm", dir / "out.wav", 3, status);
        feed.join();
      } else {
        write_file(dir / "in.gsm", *c.records);
        messages = decode_messages(dir / "in.gsm", dir / "out.wav", 3, status);
      }
      EXPECT_EQ(messages, c.message) << (piped ? "piped" : "file");
      EXPECT_EQ(status, c.records == &three ? 0 : 1);
      EXPECT_EQ(exists(dir / "out.wav"), status == 0);
    }
  }
}

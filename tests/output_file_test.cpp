// SPDX-License-Identifier: MIT
// The run's files: an output kept only when committed, the signal dispositions and descriptors
// given back after each output, and an output that another run holds left alone.
#include "output/output_file.h"

#include <csignal>
#include <sys/file.h>

#include "test_support.h"

namespace {

// Messages caught in memory.
struct captured {
  char *text = nullptr;
  std::size_t length = 0;
  std::FILE *stream = open_memstream(&text, &length);
  ~captured() {
    std::fclose(stream);
    std::free(text);
  }
  std::string str() {
    std::fflush(stream);
    return std::string(text, length);
  }
};

void (*sigterm_handler())(int) {
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  return now.sa_handler;
}

// The descriptors this process has open, as the kernel names them.
std::vector<std::string> open_descriptors() {
  return folder_names("/proc/self/fd");
}

} // namespace

// Until it is committed the name holds what it held before: nothing, or the earlier file, whole;
// no other file is left beside it either way, nor any descriptor open (one process may make many
// runs).
TEST(output_file, the_name_changes_only_at_commit_and_signals_are_given_back) {
  const bytes records{'r', 'e', 'c', 'o', 'r', 'd', 's'};
  for (const bool earlier : {false, true})
    for (const bool commit : {true, false}) {
      temp_dir dir;
      write_file(dir / "in", {1});
      if (earlier)
        write_file(dir / "out", {1, 2, 3});
      const bytes before = read_file(dir / "out");
      captured messages;
      input_file in;
      ASSERT_TRUE(in.open(dir / "in", messages.stream));
      const std::vector<std::string> descriptors = open_descriptors();
      {
        output_file out;
        ASSERT_TRUE(out.create(dir / "out", in, {}, messages.stream));
        EXPECT_NE(sigterm_handler(), SIG_DFL); // armed while the output exists
        ASSERT_GE(std::fputs("records", out.stream), 0);
        ASSERT_EQ(std::fflush(out.stream), 0);
        EXPECT_EQ(read_file(dir / "out"), before) << earlier;
        if (commit) {
          EXPECT_TRUE(out.commit(messages.stream));
        }
      }
      EXPECT_EQ(sigterm_handler(), SIG_DFL);
      EXPECT_EQ(open_descriptors(), descriptors) << earlier << commit;
      EXPECT_EQ(exists(dir / "out"), commit || earlier) << earlier << commit;
      EXPECT_EQ(read_file(dir / "out"), commit ? records : before) << earlier << commit;
      EXPECT_EQ(folder_names(dir.path), (commit || earlier ? std::vector<std::string>{"in", "out"}
                                                           : std::vector<std::string>{"in"}));
      EXPECT_EQ(messages.str(), "");
    }
}

TEST(output_file, an_output_another_run_holds_is_left_alone) {
  temp_dir dir;
  write_file(dir / "in", {1});
  write_file(dir / "out", {1, 2, 3});
  int holder = open((dir / "out").c_str(), O_WRONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  captured messages;
  input_file in;
  ASSERT_TRUE(in.open(dir / "in", messages.stream));
  {
    output_file out;
    EXPECT_FALSE(out.create(dir / "out", in, {}, messages.stream));
  }
  close(holder);
  EXPECT_EQ(messages.str(), "Can't create outfile!\n\n");
  EXPECT_EQ(read_file(dir / "out"), (bytes{1, 2, 3}));
  EXPECT_EQ(sigterm_handler(), SIG_DFL);
}

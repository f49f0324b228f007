// SPDX-License-Identifier: MIT
// The run's files: an output kept only when committed, the signal dispositions and descriptors
// given back after each output, and an output that another run holds left alone.
#include "output/output_file.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Each refusal has its reason, which the batch's advice and these tests can tell apart, and the
// message a user has always seen; nothing is made or changed.
TEST(output_file, each_refusal_names_its_reason) {
  const bytes wav = wav_file({}, bytes(8, 0));
  struct refusal_row {
    const char *what;
    std::function<void(const temp_dir &)> lay_out; // around "in" (one byte) and "out"
    std::string output;
    output_rules rules;
    output_refusal reason;
    std::string message; // after the output's name, for a name that is kept
  };
  const auto earlier = [](const bytes &b) {
    return [b](const temp_dir &dir) { write_file(dir / "out", b); };
  };
  const auto nothing = [](const temp_dir &) {};
  const std::vector<refusal_row> rows = {
      {"the input itself",
       nothing,
       "in",
       {},
       output_refusal::same_file,
       "Infile and outfile are the same file!\n\n"},
      {"a link to the input",
       [](const temp_dir &dir) { ASSERT_EQ(symlink("in", (dir / "out").c_str()), 0); },
       "out",
       {},
       output_refusal::same_file,
       "Infile and outfile are the same file!\n\n"},
      {"a made-up name that exists",
       earlier({1}),
       "out",
       {true, false},
       output_refusal::name_taken,
       " exists already and is kept: to hear the records, give another name as the second "
       "argument (its own name would replace it)!\n\n"},
      {"a folder on the way missing",
       nothing,
       "missing/out",
       {},
       output_refusal::unreachable,
       "Can't create outfile!\n\n"},
      {"a WAV",
       earlier(wav),
       "out",
       {false, true},
       output_refusal::holds_wav,
       "Can't create outfile!\n\n"},
      {"a folder",
       [](const temp_dir &dir) { ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0); },
       "out",
       {},
       output_refusal::cannot_open,
       "Can't create outfile!\n\n"},
  };
  for (const refusal_row &row : rows) {
    temp_dir dir;
    write_file(dir / "in", {1});
    row.lay_out(dir);
    const std::vector<std::string> before = folder_names(dir.path);
    const bool file = std::filesystem::is_regular_file(dir / "out");
    const bytes held = file ? read_file(dir / "out") : bytes{};
    captured messages;
    input_file in;
    ASSERT_TRUE(in.open(dir / "in", messages.stream));
    {
      output_file out;
      EXPECT_FALSE(out.create(dir / row.output, in, row.rules, messages.stream)) << row.what;
      EXPECT_EQ(out.refusal, row.reason) << row.what;
    }
    const std::string said = messages.str();
    EXPECT_TRUE(said.ends_with(row.message)) << row.what << ": " << said;
    EXPECT_EQ(folder_names(dir.path), before) << row.what;
    if (file) {
      EXPECT_EQ(read_file(dir / "out"), held) << row.what;
    }
  }
}

// Another run's lock, and this run's own standard output, are refused for what they are.
TEST(output_file, a_locked_output_and_standard_output_are_refused_for_what_they_are) {
  temp_dir dir;
  write_file(dir / "in", {1});
  write_file(dir / "out", {1, 2, 3});
  captured messages;
  input_file in;
  ASSERT_TRUE(in.open(dir / "in", messages.stream));
  const int holder = open((dir / "out").c_str(), O_WRONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  {
    output_file out;
    EXPECT_FALSE(out.create(dir / "out", in, {}, messages.stream));
    EXPECT_EQ(out.refusal, output_refusal::locked);
  }
  close(holder);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file = open((dir / "out").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(dup2(file, STDOUT_FILENO), 0);
  output_refusal reason = output_refusal::none;
  {
    output_file out;
    EXPECT_FALSE(out.create(dir / "out", in, {}, messages.stream));
    reason = out.refusal;
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  EXPECT_EQ(reason, output_refusal::standard_output);
  EXPECT_EQ(messages.str(), "Can't create outfile!\n\nCan't create outfile!\n\n");
  EXPECT_EQ(read_file(dir / "out"), (bytes{1, 2, 3}));
}

// Where others may plant names (a sticky folder anyone may write in), a file neither this user
// nor the folder's owner put there is not written, and nor, anywhere, is another user's hard link.
TEST(output_file, a_planted_name_is_refused_as_planted) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give files to another user";
  for (const bool hard_link : {false, true}) {
    temp_dir dir;
    const std::string spool = dir / "spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0777), 0);
    ASSERT_EQ(chmod(spool.c_str(), hard_link ? 0755 : 01777), 0);
    write_file(spool + "/in", {1});
    write_file(hard_link ? dir / "theirs" : spool + "/out", {1, 2, 3});
    if (hard_link) {
      ASSERT_EQ(link((dir / "theirs").c_str(), (spool + "/out").c_str()), 0);
    }
    ASSERT_EQ(chown((spool + "/out").c_str(), 65534, 65534), 0);
    captured messages;
    input_file in;
    ASSERT_TRUE(in.open(spool + "/in", messages.stream));
    {
      output_file out;
      EXPECT_FALSE(out.create(spool + "/out", in, {}, messages.stream));
      EXPECT_EQ(out.refusal, output_refusal::planted) << hard_link;
    }
    EXPECT_EQ(messages.str(), "Can't create outfile!\n\n");
    EXPECT_EQ(read_file(spool + "/out"), (bytes{1, 2, 3}));
  }
}

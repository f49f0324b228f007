// SPDX-License-Identifier: MIT
// What a failed or interrupted run leaves behind, whatever ends it: every catchable fatal signal,
// a signal at the moment of creation, links to the output, a folder that forbids removal, two runs
// on one output, closed standard streams, short memory and stack, and the decoder's size limit.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "converter_runs.h"
#include "reference_converter.h"

namespace {

const std::string decoder = TUNSKEL_DECODE_BINARY;

// Every signal whose default action ends the process and that a program can catch, the faults
// and the real-time signals included.
std::vector<int> fatal_signals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT,   SIGXCPU,
                              SIGXFSZ, SIGALRM, SIGUSR1,   SIGUSR2, SIGVTALRM, SIGPROF,
                              SIGIO,   SIGPWR,  SIGSTKFLT, SIGABRT, SIGSEGV,   SIGBUS,
                              SIGFPE,  SIGILL,  SIGSYS,    SIGTRAP};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    signals.push_back(sig);
  return signals;
}

// The sanitizers take some faults for their own reports, and the run hands a signal on to what
// was there before it.
const std::string own_faults = "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0";

// How a conversion runs in the background: its messages discarded, every signal at its default
// (whatever the test run inherited: started in the background by a script, SIGINT and SIGQUIT
// come ignored), and no core files.
run_options in_background() {
  return {.output = {stream::file, "/dev/null"},
          .errors = {stream::file, "/dev/null"},
          .default_signals = true,
          .no_core = true};
}

// Opens the FIFO `name` for feeding the run that reads it: -1, rather than waiting for ever,
// should the run end without opening it.
int open_feed(const std::string &name, child &run) {
  for (int i = 0; i < 20000; ++i) {
    const int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, O_WRONLY);
      return fd;
    }
    if (errno != ENXIO) {
      ADD_FAILURE() << "cannot open " << name << ": " << std::strerror(errno);
      return -1;
    }
    if (const run_result r = wait_for(run, std::chrono::milliseconds(0), false); r.ended) {
      ADD_FAILURE() << "the run ended before reading " << name << ", status " << r.status
                    << ", signal " << r.signal;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the run did not open " << name;
  return -1;
}

void write_all(int fd, const bytes &b) {
  ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// The files the process has open, by name.
std::vector<std::string> open_files(pid_t pid) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto &fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    files.push_back(std::filesystem::read_symlink(fd.path(), error).string());
  return files;
}

// True once the run `pid` has made its output in `dir`: it has a new file open there, with no name
// or a hidden one, or out.gsm emptied to be written in place. Files are told by what they are, not
// by the names /proc shows, which depend on who looks.
bool output_is_open(pid_t pid, const std::string &dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  struct stat folder {};
  if (stat(dir.c_str(), &folder) != 0)
    return false;
  for (int i = 0; i < 1000; ++i) {
    std::vector<ino_t> hidden;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
      if (entry.path().filename().string()[0] == '.')
        hidden.push_back(inode_of(entry.path().string()));
    for (const auto &fd : std::filesystem::directory_iterator(fds, error)) {
      struct stat st {};
      if (stat(fd.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != folder.st_dev)
        continue;
      const bool in_place = st.st_ino == inode_of(dir + "/out.gsm") && st.st_size == 0;
      if (st.st_nlink == 0 || in_place ||
          std::find(hidden.begin(), hidden.end(), st.st_ino) != hidden.end())
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A conversion of `file` from a FIFO, paused with its output created: the first 1000 bytes are
// fed at once, the rest by `finish`, which checks that the run completed with the reference's
// records.
struct paused_run {
  const temp_dir &dir;
  bytes file;
  child run;
  pid_t pid = -1;
  int feed = -1;

  // `wrapper`: what runs the converter, given its arguments after it.
  paused_run(const temp_dir &d, bytes f, const run_options &o = in_background(),
             std::vector<std::string> wrapper = {})
      : dir(d), file(std::move(f)) {
    mkfifo((dir / "in.wav").c_str(), 0644);
    wrapper.insert(wrapper.end(), {tunskel, dir / "in.wav", dir / "out.gsm"});
    run = start_program(wrapper, o);
    pid = run.pid;
    feed = open_feed(dir / "in.wav", run);
    write_all(feed, bytes(file.begin(), file.begin() + 1000));
    EXPECT_TRUE(output_is_open(pid, dir.path.string()));
  }

  void finish() {
    write_all(feed, bytes(file.begin() + 1000, file.end()));
    close(feed);
    EXPECT_EQ(wait_for(run, std::chrono::seconds(30)).status, 0);
    EXPECT_EQ(read_file(dir / "out.gsm"), reference_convert(file, false).output);
  }
};

// A conversion that writes 1000 records, most of them through to the file, and then fails: the
// data size is not a whole number of frames.
bytes failing_late() {
  return wav_file({}, bytes(320001, 0x21));
}

} // namespace

// Whatever signal ends the run, the name holds what it held before: nothing, or the earlier
// output, whole; and nothing else is left beside it, also where the records go into a hidden
// file with a name (a file system that makes no file without one).
TEST(faults, every_fatal_signal_leaves_what_the_name_held) {
  for (const bool hidden : {false, true})
    for (const bool existing : {false, true})
      for (int sig : fatal_signals()) {
        temp_dir dir;
        const std::string what = std::string(strsignal(sig)) + (existing ? ", old output" : "") +
                                 (hidden ? ", hidden file" : "");
        if (existing)
          write_file(dir / "out.gsm", {1, 2, 3});
        // The input is a FIFO, so the run waits for data with its output created.
        mkfifo((dir / "in.wav").c_str(), 0644);
        run_options o = in_background();
        o.errors = {stream::file, dir / "errors"};
        o.env = {own_faults};
        o.faults.no_tmpfile = hidden;
        child run = start_program({tunskel, dir / "in.wav", dir / "out.gsm"}, o);
        int feed = open_feed(dir / "in.wav", run);
        if (feed < 0) {
          const bytes errors = read_file(dir / "errors");
          FAIL() << what << ": " << std::string(errors.begin(), errors.end());
        }
        write_all(feed, wav_file({}, bytes(32000, 0), 1000000));
        ASSERT_TRUE(output_is_open(run.pid, dir.path.string())) << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(run.pid, sig);
        const run_result ending = wait_for(run, std::chrono::seconds(30));
        close(feed);
        EXPECT_EQ(ending.signal, sig) << what;
        EXPECT_EQ(exists(dir / "out.gsm"), existing) << what;
        EXPECT_EQ(read_file(dir / "out.gsm"), existing ? (bytes{1, 2, 3}) : bytes{}) << what;
        EXPECT_EQ(folder_names(dir.path).size(), existing ? 3u : 2u) << what; // in.wav, errors
        EXPECT_EQ(read_file(dir / "errors"), bytes{}) << what;
      }
}

TEST(faults, interrupted_before_the_output_exists_removes_nothing) {
  run_options o = in_background();
  o.env = {own_faults};
  for (int sig : fatal_signals()) {
    temp_dir dir;
    mkfifo((dir / "in.wav").c_str(), 0644); // no writer: the run waits to open its input
    write_file(dir / "out.gsm", {1, 2, 3});
    child run = start_program({tunskel, dir / "in.wav", dir / "out.gsm"}, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(run.pid, sig);
    EXPECT_EQ(wait_for(run, std::chrono::seconds(30)).signal, sig) << strsignal(sig);
    EXPECT_EQ(read_file(dir / "out.gsm"), (bytes{1, 2, 3})) << strsignal(sig);
  }
}

// True once the process has `name` open and is asleep: for a run whose input is a file, that is
// waiting to open its output.
bool blocked_with_open(pid_t pid, const std::string &name) {
  for (int i = 0; i < 2000; ++i) {
    const std::vector<std::string> files = open_files(pid);
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, command, state;
    stat_file >> pid_field >> command >> state;
    if (std::find(files.begin(), files.end(), name) != files.end() && state == "S")
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waiting for its FIFO output to be read, the run ends at any signal, of that signal, and the
// FIFO stays.
TEST(faults, a_fifo_output_with_no_reader_is_waited_for_interruptibly) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    temp_dir dir;
    write_file(dir / "in.wav", wav_file({}, bytes(3200, 0)));
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    child run = start_program({tunskel, dir / "in.wav", dir / "out.fifo"}, in_background());
    ASSERT_TRUE(blocked_with_open(run.pid, dir / "in.wav")) << strsignal(sig);
    kill(run.pid, sig);
    run_result ending = wait_for(run, std::chrono::seconds(5), false);
    EXPECT_TRUE(ending.ended) << strsignal(sig) << " was held back";
    if (!ending.ended) { // a reader lets it go on
      int reader = open((dir / "out.fifo").c_str(), O_RDONLY);
      ending = wait_for(run, std::chrono::seconds(30));
      close(reader);
    }
    EXPECT_EQ(ending.signal, sig) << strsignal(sig);
    struct stat st {};
    EXPECT_TRUE(stat((dir / "out.fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  }
}

TEST(faults, an_ignored_signal_stays_ignored) {
  temp_dir dir;
  run_options o = in_background();
  o.ignored = SIGTERM;
  paused_run run(dir, wav_file({}, pcm16_bytes(test_samples(1600, 8000))), o);
  kill(run.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::signal(SIGPIPE, SIG_IGN); // a run that did die makes the feeding fail, not the test
  run.finish();
}

// A signal that comes just after the output is created, before its removal could be armed: a new
// file with no name, and one made under its name where the file system cannot make the former.
TEST(faults, signal_at_the_moment_of_creation) {
  for (const bool unnamed : {true, false}) {
    temp_dir dir;
    write_file(dir / "in.wav", wav_file({}, bytes(32000, 0)));
    run_options o = in_background();
    o.faults = {.slow_create = "out.gsm", .no_tmpfile = !unnamed};
    child run = start_program({tunskel, dir / "in.wav", dir / "out.gsm"}, o);
    ASSERT_TRUE(output_is_open(run.pid, dir.path.string())) << unnamed;
    kill(run.pid, SIGTERM);
    EXPECT_EQ(wait_for(run, std::chrono::seconds(30)).signal, SIGTERM) << unnamed;
    EXPECT_FALSE(exists(dir / "out.gsm")) << unnamed;
  }
}

// A failed run leaves a link to an earlier output as it was, its target whole. An output with a
// second hard link is written in place, and emptied before its name is removed, so that the other
// name keeps no records.
TEST(faults, links_to_a_failed_output) {
  temp_dir dir;
  write_file(dir / "in.wav", failing_late());
  write_file(dir / "target.gsm", {1, 2, 3});
  ASSERT_EQ(symlink("target.gsm", (dir / "symbolic.gsm").c_str()), 0);
  write_file(dir / "hard.gsm", {4, 5, 6});
  ASSERT_EQ(link((dir / "hard.gsm").c_str(), (dir / "other-name.gsm").c_str()), 0);
  run_result r = convert(dir, {"in.wav", "symbolic.gsm"});
  EXPECT_TRUE(r.out.ends_with("\rIncorrect WAV file size!\n\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(link_target(dir / "symbolic.gsm"), "target.gsm");
  EXPECT_EQ(read_file(dir / "target.gsm"), (bytes{1, 2, 3}));
  r = convert(dir, {"in.wav", "hard.gsm"});
  EXPECT_TRUE(r.out.ends_with("\rIncorrect WAV file size!\n\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(dir / "hard.gsm"));
  EXPECT_EQ(read_file(dir / "other-name.gsm"), bytes{});
  EXPECT_EQ(folder_names(dir.path),
            (std::vector<std::string>{"in.wav", "other-name.gsm", "symbolic.gsm", "target.gsm"}));
}

// In a folder where no new file can be made, a writable output is rewritten in place; where its
// name cannot be removed after a failure, it stays behind empty.
TEST(faults, read_only_folder_writes_in_place) {
  temp_dir dir;
  chmod(dir.path.c_str(), 0755);
  const bytes good = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(dir / "good.wav", good);
  write_file(dir / "in.wav", failing_late());
  mkdir((dir / "ro").c_str(), 0755);
  write_file(dir / "ro/out.gsm", {1, 2, 3});
  chmod((dir / "ro/out.gsm").c_str(), 0666);
  const ino_t inode = inode_of(dir / "ro/out.gsm");
  chmod((dir / "ro").c_str(), 0555);
  // Root may make and remove names anywhere, so as root the runs are made as nobody.
  run_result r =
      run_program({tunskel, "good.wav", "ro/out.gsm"}, {.dir = dir.path.string(), .user = nobody});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "ro/out.gsm"), reference_convert(good).output);
  EXPECT_EQ(inode_of(dir / "ro/out.gsm"), inode);
  r = run_program({tunskel, "in.wav", "ro/out.gsm"}, {.dir = dir.path.string(), .user = nobody});
  EXPECT_TRUE(r.out.ends_with("\rIncorrect WAV file size!\n\n")) << r.out.substr(0, 200);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "ro/out.gsm"), bytes{});
  chmod((dir / "ro").c_str(), 0755);
}

// In a parallel batch two inputs can derive one output name. An old output is locked by the
// first run, so the second is refused at once; a new one is named by whichever run completes
// first, and the other run fails without touching it.
TEST(faults, one_output_one_run) {
  const bytes first_file = wav_file({}, pcm16_bytes(test_samples(16000, 8000)));
  const bytes second_file = wav_file({}, bytes(3200, 0));
  const std::string second_names = names("other.wav", "out.gsm");
  {
    temp_dir dir;
    write_file(dir / "out.gsm", {1, 2, 3});
    paused_run first(dir, first_file);
    write_file(dir / "other.wav", second_file);
    run_result second = convert(dir, {"other.wav", "out.gsm"});
    EXPECT_EQ(second.out, second_names + "Can't create outfile!\n\n");
    EXPECT_EQ(second.status, 1);
    first.finish();
  }
  temp_dir dir;
  paused_run first(dir, first_file);
  write_file(dir / "other.wav", second_file);
  run_result second = convert(dir, {"other.wav", "out.gsm"});
  EXPECT_TRUE(second.out.ends_with("%\rDone!\n\n")) << second.out;
  EXPECT_EQ(second.status, 0);
  const bytes second_records = reference_convert(second_file).output.value();
  EXPECT_EQ(read_file(dir / "out.gsm"), second_records);
  write_all(first.feed, bytes(first_file.begin() + 1000, first_file.end()));
  close(first.feed);
  EXPECT_EQ(wait_for(first.run, std::chrono::seconds(30)).status, 1);
  EXPECT_EQ(read_file(dir / "out.gsm"), second_records);
}

// Stopped and continued (Ctrl-Z, SIGSTOP), and given the signals whose default is not to end a
// process, a run goes on and completes its output: a new one, and an old one rewritten in place.
TEST(faults, stopped_and_continued_runs_keep_their_output) {
  for (const bool existing : {false, true}) {
    temp_dir dir;
    if (existing)
      write_file(dir / "out.gsm", {1, 2, 3});
    paused_run run(dir, wav_file({}, pcm16_bytes(test_samples(16000, 8000))));
    for (int sig : {SIGTSTP, SIGCONT, SIGSTOP, SIGCONT, SIGCHLD, SIGWINCH, SIGURG, SIGCONT}) {
      kill(run.pid, sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.finish();
  }
}

// A FIFO's reader that opens it at once but reads only later gets every record, whatever the
// pipe holds meanwhile.
TEST(faults, a_slow_fifo_reader_gets_every_record) {
  temp_dir dir;
  const bytes file = wav_file({}, pcm16_bytes(test_samples(160 * 4000, 8000))); // 152,000 bytes
  write_file(dir / "in.wav", file);
  ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  // Open before the run starts, so that the run finds its reader there.
  const int fd = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, O_RDONLY);
  bytes got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unsigned char buffer[8192];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      got.insert(got.end(), buffer, buffer + n);
    close(fd);
  });
  run_result r = convert(dir, {"in.wav", "out.fifo"});
  reader.join();
  EXPECT_TRUE(r.out.ends_with("%\rDone!\n\n")) << r.out.substr(r.out.size() - 40);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(got, reference_convert(file).output);
}

// SIGKILL cannot be caught, so a new output has no name until it is complete: killed while it
// reads its input from a FIFO, at several points, a run leaves nothing under the name, and where
// the file system makes files with no name, nothing at all.
TEST(faults, killed_while_converting_a_stream_leaves_no_name) {
  const bytes file = wav_file({}, pcm16_bytes(test_samples(16000, 8000)));
  for (const std::size_t fed :
       {std::size_t{0}, std::size_t{44}, std::size_t{1000}, file.size() - 1}) {
    temp_dir dir;
    const int unnamed = open(dir.path.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed >= 0)
      close(unnamed);
    mkfifo((dir / "in.wav").c_str(), 0644);
    child run = start_program({tunskel, dir / "in.wav", dir / "out.gsm"}, in_background());
    const int feed = open_feed(dir / "in.wav", run);
    ASSERT_GE(feed, 0);
    write_all(feed, bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(fed)));
    ASSERT_TRUE(output_is_open(run.pid, dir.path.string())) << fed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(run.pid, SIGKILL);
    wait_for(run, std::chrono::seconds(30));
    close(feed);
    EXPECT_FALSE(exists(dir / "out.gsm")) << fed << " bytes fed";
    if (unnamed >= 0) {
      EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"in.wav"}) << fed << " bytes fed";
    }
  }
}

// Killed at any moment of a long run, either program leaves its output's name absent or holding
// the whole result, never part of it.
TEST(faults, killed_at_any_moment_leaves_all_or_nothing) {
  temp_dir dir;
  wav_fields stereo;
  stereo.channels = 2;
  stereo.rate = 44100;
  const bytes file = wav_file(stereo, bytes(44100 * 4 * 20, 0x35));
  write_file(dir / "in.wav", file);
  ASSERT_EQ(convert(dir, {"in.wav", "whole.gsm"}).status, 0);
  ASSERT_EQ(run_program({decoder, "whole.gsm", "whole.wav"}, {.dir = dir.path.string()}).status, 0);
  const struct {
    std::string program, in, whole;
  } programs[] = {{tunskel, "in.wav", "whole.gsm"}, {decoder, "whole.gsm", "whole.wav"}};
  for (const auto &p : programs) {
    const bytes whole = read_file(dir / p.whole);
    int absent = 0;
    for (int moment = 0; moment < 25; ++moment) {
      child run = start_program({p.program, dir / p.in, dir / "out"}, in_background());
      std::this_thread::sleep_for(std::chrono::microseconds(moment * moment * 400));
      kill(run.pid, SIGKILL);
      wait_for(run, std::chrono::seconds(30));
      if (!exists(dir / "out")) {
        ++absent;
        continue;
      }
      EXPECT_EQ(read_file(dir / "out"), whole) << p.program << " killed at moment " << moment;
      std::filesystem::remove(dir / "out");
    }
    EXPECT_GT(absent, 0) << p.program << " was never killed while it ran";
  }
}

// A run that fails touches neither the earlier file, renamed away meanwhile, nor the output of
// another run that has taken the name since.
TEST(faults, a_failed_run_removes_only_its_own_output) {
  temp_dir dir;
  const bytes failing = failing_late();
  write_file(dir / "out.gsm", {1, 2, 3});
  paused_run first(dir, failing);
  ASSERT_EQ(rename((dir / "out.gsm").c_str(), (dir / "moved.gsm").c_str()), 0);
  const bytes file = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(dir / "other.wav", file);
  ASSERT_EQ(convert(dir, {"other.wav", "out.gsm"}).status, 0);
  write_all(first.feed, bytes(failing.begin() + 1000, failing.end()));
  close(first.feed);
  EXPECT_EQ(wait_for(first.run, std::chrono::seconds(30)).status, 1);
  EXPECT_EQ(read_file(dir / "out.gsm"), reference_convert(file).output);
  EXPECT_EQ(read_file(dir / "moved.gsm"), (bytes{1, 2, 3}));
}

// A run that fails on an output written in place (it has a second hard link) removes its name;
// another run that had opened the same file and waited to lock it must not then write a file that
// no name leads to. It starts again from the name, and makes a new output.
TEST(faults, a_run_that_loses_its_name_while_waiting_for_the_lock_starts_again) {
  temp_dir dir;
  const bytes file = wav_file({}, pcm16_bytes(test_samples(3200, 8000)));
  write_file(dir / "in.wav", file);
  write_file(dir / "bad.wav", failing_late());
  write_file(dir / "out.gsm", {1, 2, 3});
  ASSERT_EQ(link((dir / "out.gsm").c_str(), (dir / "other.gsm").c_str()), 0);
  run_result failing;
  run_result r = convert(dir, {"in.wav", "out.gsm"},
                         {.pause = {.at = pause_point::after_opening,
                                    .name = "out.gsm",
                                    .folder = dir.path.string(),
                                    .action = [&] {
                                      failing = convert(dir, {"bad.wav", "out.gsm"});
                                    }}});
  EXPECT_EQ(failing.status, 1) << failing.out;
  EXPECT_TRUE(r.out.ends_with("%\rDone!\n\n")) << r.out;
  EXPECT_EQ(read_file(dir / "out.gsm"), reference_convert(file).output);
  EXPECT_EQ(read_file(dir / "other.gsm"), bytes{});
}

// Started with no null device (an empty /dev in a mount namespace of its own) and its standard
// output closed, the run must not let the output take descriptor 1: the messages would go into it.
TEST(faults, no_null_device_for_closed_standard_streams) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a mount namespace needs root";
  temp_dir dir;
  paused_run run(
      dir, wav_file({}, pcm16_bytes(test_samples(3200, 8000))), in_background(),
      {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" \"$1\" \"$2\" >&-"});
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_directory("/proc/" + std::to_string(run.pid) + "/fd/1", error));
  run.finish();
}

// Started with standard streams closed, the files must not take their descriptors: the output
// would receive the messages.
TEST(faults, closed_standard_streams) {
  temp_dir dir;
  run_options o = in_background();
  o.input = o.output = o.errors = {stream::closed};
  paused_run run(dir, wav_file({}, pcm16_bytes(test_samples(3200, 8000))), o);
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string link = "/proc/" + std::to_string(run.pid) + "/fd/" + std::to_string(fd);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error), "/dev/null") << fd;
  }
  run.finish();
}

// Address-space limits from where the programs can first be loaded up to where they succeed: each
// run ends with status 0, or 1 with no output left, and never writes to standard error.
TEST(faults, memory_runs_out_cleanly) {
  if (TUNSKEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(16000, 8000))));
  ASSERT_EQ(convert(dir, {"in.wav", "records.gsm"}).status, 0);
  const std::vector<std::string> programs[] = {{tunskel, "in.wav", "out.gsm"},
                                               {decoder, "records.gsm", "out.gsm"}};
  for (const auto &program : programs) {
    int out_of_memory = 0;
    bool succeeded = false;
    for (long kib = 2048; kib < 128 * 1024 && !succeeded; kib += 16) {
      std::vector<std::string> argv{"sh", "-c",      "exec \"$@\" 2> errors",
                                    "sh", "prlimit", "--as=" + std::to_string(kib * 1024)};
      argv.insert(argv.end(), program.begin(), program.end());
      run_result r = run_program(argv, {.dir = dir.path.string()});
      const std::string errors = [&] {
        bytes e = read_file(dir / "errors");
        return std::string(e.begin(), e.end());
      }();
      if (r.status == 127 &&
          (errors.find("error while loading shared libraries") != std::string::npos ||
           errors.find("cannot allocate TLS") != std::string::npos))
        continue; // the loader itself failed, before the program ran
      ASSERT_EQ(r.signal, 0) << program[0] << " at " << kib << " KiB";
      ASSERT_EQ(errors, "") << program[0] << " at " << kib << " KiB";
      ASSERT_TRUE(r.status == 0 || r.status == 1) << program[0] << " at " << kib << " KiB";
      ASSERT_EQ(exists(dir / "out.gsm"), r.status == 0) << program[0] << " at " << kib << " KiB";
      out_of_memory += r.out.ends_with("Not enough memory!\n\n");
      succeeded = r.status == 0;
      std::filesystem::remove(dir / "out.gsm");
    }
    EXPECT_TRUE(succeeded) << program[0];
    EXPECT_GT(out_of_memory, 0) << program[0] << " never ran out of memory";
  }
}

TEST(faults, small_stack) {
  temp_dir dir;
  bytes file = wav_file({}, pcm16_bytes(test_samples(16000, 8000)));
  write_file(dir / "in.wav", file);
  for (const std::string &program : {tunskel + " in.wav out.gsm", decoder + " out.gsm out.wav"}) {
    run_result r =
        run_program({"sh", "-c", "ulimit -s 32 && exec " + program}, {.dir = dir.path.string()});
    EXPECT_EQ(r.status, 0) << program << r.out;
  }
  EXPECT_EQ(read_file(dir / "out.gsm"), reference_convert(file).output);
  EXPECT_EQ(read_file(dir / "out.wav").size(), 44u + 100 * 320);
}

// The sound of more records than this cannot be described by a WAV header. The files are sparse.
TEST(faults, decoder_refuses_more_sound_than_a_wav_holds) {
  temp_dir dir;
  const std::int64_t most = (0xFFFFFFFFll - 36) / 320;
  const std::string head = "TUNSKEL-DECODE - GSM 06.10 frame records to WAV\n\nDecoding: in.gsm\n"
                           "      to: out.wav\n\n";
  const std::pair<std::int64_t, std::string> cases[] = {
      {most + 1, "The records hold more sound than a WAV file can: at most " +
                     std::to_string(most) + " records!\n\n"},
      {most, "Record 0 at byte 0 has wrong framing bytes!\n\n"}}; // zeros: read, then refused
  for (const auto &[records, message] : cases) {
    write_file(dir / "in.gsm", {});
    ASSERT_EQ(truncate((dir / "in.gsm").c_str(), records * 38), 0);
    run_result r = run_program({decoder, "in.gsm", "out.wav"}, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, head + message);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(dir / "out.wav"));
  }
}

// The encoder's state or the output's buffer cannot be had, a close reports a delayed write
// error, a read fails: each is the failure it is, in both programs, with no output left.
TEST(faults, encoder_state_and_close_failures) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  ASSERT_EQ(convert(dir, {"in.wav", "records.gsm"}).status, 0);
  write_file(dir / "long.wav", wav_file({}, pcm16_bytes(test_samples(2000 * 160, 8000))));
  ASSERT_EQ(convert(dir, {"long.wav", "many.gsm"}).status, 0);
  const fault_switches gsm_create{.fail_gsm_create = true}, close_fails{.fail_close = true},
      fdopen_fails{.fail_fdopen = true}, read_fails{.fail_read_after = 65536};
  const struct {
    std::vector<std::string> argv;
    fault_switches faults;
    std::string ending;
  } cases[] = {
      {{tunskel, "in.wav", "out.gsm"}, gsm_create, "WAV.\n\nNot enough memory!\n\n"},
      {{decoder, "records.gsm", "out.gsm"}, gsm_create, "\n\nNot enough memory!\n\n"},
      {{tunskel, "in.wav", "out.gsm"}, close_fails, "%\rCan't write to outfile!\n\n"},
      {{decoder, "records.gsm", "out.gsm"}, close_fails, "\n\nCan't write to outfile!\n\n"},
      {{tunskel, "in.wav", "out.gsm"}, fdopen_fails, "\n\nNot enough memory!\n\n"},
      {{decoder, "records.gsm", "out.gsm"}, fdopen_fails, "\n\nNot enough memory!\n\n"},
      // The first 64 KiB block reads; the next read fails.
      {{decoder, "many.gsm", "out.gsm"}, read_fails, "\n\nCan't read infile!\n\n"},
  };
  for (const auto &c : cases) {
    const std::string what = c.argv[0] + " " + shim_environment({.faults = c.faults}).back();
    run_result r = run_program(c.argv, {.dir = dir.path.string(), .faults = c.faults});
    EXPECT_TRUE(r.out.ends_with(c.ending)) << what << "\n" << r.out;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.signal, 0) << what;
    EXPECT_FALSE(exists(dir / "out.gsm")) << what;
  }
}

// An earlier output whose start cannot be read might be somebody's WAV file: it is refused and
// left as it is, as one that starts as a WAV is.
TEST(faults, an_earlier_output_that_cannot_be_read_is_kept) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  const bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  write_file(dir / "out.gsm", earlier);
  run_result r = run_program({tunskel, "in.wav", "out.gsm"},
                             {.dir = dir.path.string(), .faults = {.fail_pread = true}});
  EXPECT_TRUE(r.out.ends_with("\n\nCan't create outfile!\n\n")) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "out.gsm"), earlier);
}

namespace {

enum class start_state {
  absent,
  file,
  hard_linked,
  own_link,
  hidden_file,   // with no O_TMPFILE nor renameat2's flags: looked at, then replaced
  hidden_absent, // with no O_TMPFILE: named by a rename that replaces nothing
  hidden_no_flags,
};
enum class run_ending { complete, header_refused, close_fails, interrupted, killed, name_replaced };

const char *start_text[] = {"absent",
                            "a file",
                            "a file with a second hard link",
                            "own link",
                            "a file, no O_TMPFILE nor rename flags",
                            "absent, no O_TMPFILE",
                            "absent, no O_TMPFILE nor rename flags"};
const char *ending_text[] = {"complete", "header refused", "close fails",
                             "SIGINT",   "SIGKILL",        "name replaced meanwhile"};

// Writes what it can: a run that has ended reads no more.
void feed_what_it_takes(int fd, const bytes &b) {
  (void)!write(fd, b.data(), b.size());
}

} // namespace

// Every state an output's name can start in, against every way a run can end. Afterwards the
// name holds the complete new output or, byte for byte and as the same file, what it held before;
// nothing else is left beside it (SIGKILL aside, which can leave a hidden file where no file can
// be made without a name). A file with a second hard link is written in place, as before.
TEST(faults, an_earlier_output_is_replaced_only_by_a_complete_one) {
  std::signal(SIGPIPE, SIG_IGN); // feeding a run that has ended
  const bytes good = wav_file({}, pcm16_bytes(test_samples(3200, 8000)));
  wav_fields bits24;
  bits24.bits = 24;
  const bytes refused_header = wav_file(bits24, bytes(3000, 0));
  const bytes records = reference_convert(good).output.value();
  const bytes earlier{1, 2, 3};
  const bytes planted{9, 9};
  for (int s = 0; s <= static_cast<int>(start_state::hidden_no_flags); ++s)
    for (int e = 0; e <= static_cast<int>(run_ending::name_replaced); ++e) {
      const auto start = static_cast<start_state>(s);
      const auto ending = static_cast<run_ending>(e);
      const std::string what = std::string(start_text[s]) + ", " + ending_text[e];
      temp_dir dir;  // the output's folder, which nothing else is in
      temp_dir logs; // the input FIFO and the messages
      mkdir((dir / "else").c_str(), 0755);
      const bool own_link = start == start_state::own_link;
      const bool in_place = start == start_state::hard_linked;
      const bool absent = start == start_state::absent || start == start_state::hidden_absent ||
                          start == start_state::hidden_no_flags;
      const std::string held = own_link ? dir / "else/target.gsm" : dir / "out.gsm";
      if (!absent) {
        write_file(held, earlier);
        chmod(held.c_str(), 0604);
      }
      if (own_link) {
        ASSERT_EQ(symlink("else/target.gsm", (dir / "out.gsm").c_str()), 0);
      }
      if (in_place) {
        ASSERT_EQ(link(held.c_str(), (dir / "other.gsm").c_str()), 0);
      }
      const ino_t held_inode = inode_of(held);
      std::vector<std::string> names_before = folder_names(dir.path);

      run_options o = in_background();
      o.output = {stream::file, logs / "messages"};
      o.faults.no_tmpfile = start >= start_state::hidden_file;
      o.faults.no_rename_flags =
          start == start_state::hidden_file || start == start_state::hidden_no_flags;
      o.faults.fail_close = ending == run_ending::close_fails;
      ASSERT_EQ(mkfifo((logs / "in.wav").c_str(), 0644), 0);
      child run = start_program({tunskel, logs / "in.wav", dir / "out.gsm"}, o);
      const pid_t pid = run.pid;
      const int feed = open_feed(logs / "in.wav", run);
      ASSERT_GE(feed, 0) << what;
      const bytes &file = ending == run_ending::header_refused ? refused_header : good;
      feed_what_it_takes(feed, bytes(file.begin(), file.begin() + 1000));
      if (ending != run_ending::header_refused) {
        ASSERT_TRUE(output_is_open(pid, own_link ? dir / "else" : dir.path.string())) << what;
      }
      if (ending == run_ending::interrupted)
        kill(pid, SIGINT);
      if (ending == run_ending::killed)
        kill(pid, SIGKILL);
      if (ending == run_ending::name_replaced) {
        write_file(dir / "planted", planted);
        ASSERT_EQ(rename((dir / "planted").c_str(), held.c_str()), 0) << what;
      }
      feed_what_it_takes(feed, bytes(file.begin() + 1000, file.end()));
      close(feed);
      const run_result status = wait_for(run, std::chrono::seconds(30));
      const bytes printed = read_file(logs / "messages");
      const std::string messages(printed.begin(), printed.end());

      std::vector<std::string> names_after = folder_names(dir.path);
      std::vector<std::string> names_else = folder_names(dir / "else");
      if (ending == run_ending::killed) { // a hidden file may stay, never a partial output
        const auto hidden = [](const std::string &n) { return n[0] == '.'; };
        std::erase_if(names_after, hidden);
        std::erase_if(names_else, hidden);
      }
      EXPECT_EQ(names_else,
                own_link ? std::vector<std::string>{"target.gsm"} : std::vector<std::string>{})
          << what;
      if (own_link) {
        EXPECT_EQ(link_target(dir / "out.gsm"), "else/target.gsm") << what;
      }
      struct stat st {};
      switch (ending) {
        case run_ending::complete:
          EXPECT_TRUE(status.status == 0) << what << "\n" << messages;
          EXPECT_TRUE(messages.ends_with("%\rDone!\n\n")) << what;
          EXPECT_EQ(read_file(held), records) << what;
          EXPECT_EQ(read_file(dir / (in_place ? "other.gsm" : "out.gsm")), records) << what;
          // The replacement keeps the earlier file's permission bits.
          EXPECT_TRUE(stat(held.c_str(), &st) == 0 && (absent || (st.st_mode & 0777) == 0604))
              << what;
          if (absent)
            names_before.emplace_back("out.gsm");
          EXPECT_EQ(names_after, names_before) << what;
          break;
        case run_ending::header_refused:
        case run_ending::close_fails:
        case run_ending::interrupted:
        case run_ending::killed:
          if (ending == run_ending::header_refused) {
            EXPECT_TRUE(messages.ends_with("The number of bits per sample must be 8 or 16!\n\n"))
                << what << "\n"
                << messages;
          }
          if (ending == run_ending::close_fails) {
            EXPECT_TRUE(messages.ends_with("\rCan't write to outfile!\n\n")) << what << messages;
          }
          if (ending == run_ending::interrupted || ending == run_ending::killed) {
            EXPECT_TRUE(status.signal == (ending == run_ending::killed ? SIGKILL : SIGINT)) << what;
          } else {
            EXPECT_TRUE(status.status == 1) << what;
          }
          if (in_place) { // emptied, then its name removed; SIGKILL leaves it as it is
            if (ending != run_ending::killed) {
              EXPECT_EQ(read_file(dir / "other.gsm"), bytes{}) << what;
              EXPECT_EQ(names_after, (std::vector<std::string>{"else", "other.gsm"})) << what;
            }
            break;
          }
          EXPECT_EQ(read_file(held), absent ? bytes{} : earlier) << what;
          EXPECT_EQ(inode_of(held), held_inode) << what;
          EXPECT_EQ(names_after, names_before) << what;
          break;
        case run_ending::name_replaced:
          EXPECT_TRUE(status.status == 1) << what << "\n" << messages;
          EXPECT_TRUE(messages.ends_with("\rCan't create outfile!\n\n")) << what << messages;
          EXPECT_EQ(read_file(held), planted) << what;
          if (in_place) {
            EXPECT_EQ(read_file(dir / "other.gsm"), bytes{}) << what;
          }
          if (absent)
            names_before.emplace_back("out.gsm");
          EXPECT_EQ(names_after, names_before) << what;
          break;
      }
    }
}

// When no new file can be made beside an earlier output for any reason but this user's
// permission (a file system out of inodes, too few descriptors), the run says it cannot create
// the output and leaves the earlier one as it was, the same file byte for byte, with nothing
// beside it; the converter and the decoder alike, and at every descriptor limit either that or
// the complete new output.
TEST(faults, no_new_file_leaves_the_earlier_output_whole) {
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(3200, 8000)));
  const bytes records = reference_convert(wav).output.value();
  const bytes earlier_records(records.begin(), records.begin() + 380);
  struct program {
    std::string what;
    std::vector<std::string> argv; // run in the output's folder
    std::string output;
    bytes earlier;
  };
  temp_dir inputs;
  write_file(inputs / "in.wav", wav);
  write_file(inputs / "in.gsm", records);
  ASSERT_EQ(run_program({decoder, "in.gsm", "decoded.wav"}, {.dir = inputs.path.string()}).status,
            0);
  const bytes heard = read_file(inputs / "decoded.wav");
  const std::vector<program> programs = {
      {"converter", {tunskel, inputs / "in.wav", "alice.GSM"}, "alice.GSM", earlier_records},
      {"decoder", {decoder, inputs / "in.gsm", "alice.wav"}, "alice.wav", wav},
  };
  const auto expect_kept = [](const temp_dir &dir, const program &p, ino_t inode,
                              const run_result &r, const std::string &what) {
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("Can't create outfile!\n\n")) << what << "\n" << r.out;
    EXPECT_EQ(inode_of(dir / p.output), inode) << what;
    EXPECT_EQ(read_file(dir / p.output), p.earlier) << what;
  };
  for (const program &p : programs) {
    const bytes &complete = p.output == "alice.GSM" ? records : heard;
    // Every limit on open descriptors, from the fewest a program can start with to enough.
    for (int limit = 5; limit <= 12; ++limit) {
      temp_dir dir;
      write_file(dir / p.output, p.earlier);
      const ino_t inode = inode_of(dir / p.output);
      std::vector<std::string> argv = {"prlimit", "--nofile=" + std::to_string(limit)};
      argv.insert(argv.end(), p.argv.begin(), p.argv.end());
      const run_result r = run_program(argv, {.dir = dir.path.string()});
      const std::string what = p.what + ", " + std::to_string(limit) + " descriptors";
      EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{p.output}) << what;
      if (r.status == 0) {
        EXPECT_TRUE(r.out.ends_with("Done!\n\n")) << what;
        EXPECT_EQ(read_file(dir / p.output), complete) << what;
      } else if (r.out.ends_with("Can't open infile!\n\n")) {
        EXPECT_EQ(read_file(dir / p.output), p.earlier) << what;
      } else {
        expect_kept(dir, p, inode, r, what);
      }
    }
    // A file system whose inodes another user has used up.
    if (geteuid() != 0)
      continue;
    temp_dir dir;
    ASSERT_EQ(
        shell("mount -t tmpfs -o size=1m,nr_inodes=3 tunskel-test '" + dir.path.string() + "'"), 0);
    write_file(dir / p.output, p.earlier);
    for (int i = 0; i < 8; ++i)
      close(open((dir / ("filler" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644));
    const std::vector<std::string> before = folder_names(dir.path);
    const ino_t inode = inode_of(dir / p.output);
    const run_result r = run_program(p.argv, {.dir = dir.path.string()});
    expect_kept(dir, p, inode, r, p.what + ", no inodes left");
    EXPECT_EQ(folder_names(dir.path), before) << p.what;
    EXPECT_EQ(shell("umount '" + dir.path.string() + "'"), 0);
  }
}

// A file system that refuses every change of owner or mode (a FUSE one, here bindfs) and cannot
// exchange two names: an earlier output whose mode the new file has already is replaced, and a new
// output that needs no change is made; an earlier output whose mode it would have to be given is
// kept, and the run says it cannot create the output.
TEST(faults, a_file_system_that_refuses_modes) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "mounting a FUSE file system needs root and /dev/fuse";
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(wav).output.value();
  const bytes earlier{1, 2, 3};
  temp_dir dir;
  mkdir((dir / "real").c_str(), 0755);
  mkdir((dir / "mounted").c_str(), 0755);
  ASSERT_EQ(
      shell("bindfs --chmod-deny --chown-deny '" + dir / "real" + "' '" + dir / "mounted" + "'"),
      0);
  write_file(dir / "in.wav", wav);
  chmod((dir / "in.wav").c_str(), 0644);
  for (const mode_t mode : {mode_t{0644}, mode_t{0600}}) {
    const std::string out = dir / "real/out.gsm";
    write_file(out, earlier);
    chmod(out.c_str(), mode);
    const ino_t inode = inode_of(out);
    const run_result r =
        run_program({tunskel, dir / "in.wav", "mounted/out.gsm"}, {.dir = dir.path.string()});
    EXPECT_EQ(folder_names(dir / "real"), std::vector<std::string>{"out.gsm"}) << mode;
    if (mode == 0644) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(read_file(out), records);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.out.ends_with("Can't create outfile!\n\n")) << r.out;
      EXPECT_EQ(read_file(out), earlier);
      EXPECT_EQ(inode_of(out), inode);
    }
  }
  // A new output, root's as its input is, needs no change of owner.
  const run_result r =
      run_program({tunskel, dir / "in.wav", "mounted/new.gsm"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "real/new.gsm"), records);
  EXPECT_EQ(shell("fusermount -u '" + dir / "mounted" + "'"), 0);
}

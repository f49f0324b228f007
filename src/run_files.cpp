// SPDX-License-Identifier: MIT
// The input and output files of one run, and the cleanup on failure and on fatal signals.
#include "run_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <unistd.h>

const char cant_read_input[] = "Can't read infile!\n\n";
const char cant_write_output[] = "Can't write to outfile!\n\n";
const char no_memory[] = "Not enough memory!\n\n";
const char done[] = "Done!\n\n";

namespace {

const char cant_open[] = "Can't open infile!\n\n";
const char same_file[] = "Infile and outfile are the same file!\n\n";
const char cant_create[] = "Can't create outfile!\n\n";

// Every signal whose default action ends the process and that can be caught.
const int fatal_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,   SIGXCPU,
                             SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};
struct sigaction previous_actions[std::size(fatal_signals)];

// What the handler removes. Set and cleared only while the fatal signals are blocked or with
// `armed` down, so the handler never sees them half set.
volatile std::sig_atomic_t armed = 0;
int armed_fd = -1;
const char *armed_name = nullptr;

// Emptied first: another link to the file keeps no records, nor does a name that cannot be
// removed (a read-only folder).
void remove_armed_output() {
  if (armed) {
    (void)!ftruncate(armed_fd, 0);
    unlink(armed_name);
  }
}

extern "C" void remove_output_and_die(int sig) {
  remove_armed_output();
  std::signal(sig, SIG_DFL);
  std::raise(sig); // delivered once the handler returns, so the process dies of `sig`
}

sigset_t fatal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : fatal_signals)
    sigaddset(&set, sig);
  return set;
}

void catch_fatal_signals() {
  struct sigaction act {};
  act.sa_handler = remove_output_and_die;
  act.sa_mask = fatal_set(); // one handler at a time
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    sigaction(fatal_signals[i], nullptr, &previous_actions[i]);
    if (previous_actions[i].sa_handler != SIG_IGN) // a caller that ignores one keeps it ignored
      sigaction(fatal_signals[i], &act, nullptr);
  }
}

// As they were before the run, so that one process can make many runs.
void restore_fatal_signals() {
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
    sigaction(fatal_signals[i], &previous_actions[i], nullptr);
}

} // namespace

void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    int null = open("/dev/null", O_RDWR); // the lowest free descriptor: fd itself
    if (null > 2)
      close(null);
  }
}

namespace {

// The programs throw nothing but std::bad_alloc, and when memory is that short even throwing it
// can fail, so an exhausted memory ends here, without unwinding.
[[noreturn]] void end_out_of_memory() {
  remove_armed_output();
  std::fputs(no_memory, stdout);
  std::fflush(stdout);
  _exit(1);
}

} // namespace

void end_cleanly_when_memory_runs_out() {
  std::set_terminate(end_out_of_memory);
}

bool input_file::open(const std::string &name, std::FILE *messages) {
  fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  // A folder opens for reading on Linux, but it is no input.
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)))
    close();
  if (fd < 0) {
    std::fputs(cant_open, messages);
    return false;
  }
  return true;
}

void input_file::close() {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

bool output_file::create(const std::string &name, const input_file &in, std::FILE *messages) {
  // Creating the output would truncate the input if both names lead to one file (X.GSM with no
  // second argument, another letter case, a link).
  struct stat st {};
  if (stat(name.c_str(), &st) == 0 && st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino) {
    std::fputs(same_file, messages);
    return false;
  }
  name_.reset(new char[name.size() + 1]);
  std::memcpy(name_.get(), name.c_str(), name.size() + 1);

  catch_fatal_signals();
  const sigset_t fatal = fatal_set();
  sigset_t before;
  // Blocked until the removal is armed: no signal finds the output existing but unarmed.
  sigprocmask(SIG_BLOCK, &fatal, &before);
  fd_ = ::open(name_.get(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  bool created = fd_ >= 0 && fstat(fd_, &st) == 0;
  regular_ = created && S_ISREG(st.st_mode);
  // Locked before it is truncated, so that a run that finds another one writing it changes
  // nothing. Another run's lock lasts until its output is committed or removed.
  if (regular_)
    created = flock(fd_, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd_, 0) == 0;
  if (created && regular_) {
    armed_fd = fd_;
    armed_name = name_.get();
    armed = 1;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (!created) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    restore_fatal_signals();
    std::fputs(cant_create, messages);
    return false;
  }

  // The stream writes through a descriptor of its own, so that the records it still buffers
  // can be let go before the file is emptied.
  const int stream_fd = dup(fd_);
  stream = stream_fd >= 0 ? fdopen(stream_fd, "wb") : nullptr;
  if (stream == nullptr) {
    const bool out_of_memory = errno == ENOMEM;
    if (stream_fd >= 0)
      ::close(stream_fd);
    std::fputs(out_of_memory ? no_memory : cant_create, messages);
    return false;
  }
  return true;
}

bool output_file::commit(std::FILE *messages) {
  bool written = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  written = std::fclose(stream) == 0 && written;
  stream = nullptr;
  if (!written) {
    std::fputs(cant_write_output, messages);
    return false;
  }
  finish();
  return true;
}

output_file::~output_file() {
  if (fd_ < 0) // never created, or committed
    return;
  if (stream != nullptr)
    std::fclose(stream);
  if (regular_) {
    (void)!ftruncate(fd_, 0);
    unlink(name_.get());
  }
  finish();
}

void output_file::finish() {
  armed = 0;
  ::close(fd_);
  fd_ = -1;
  restore_fatal_signals();
}

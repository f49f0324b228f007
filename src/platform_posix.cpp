// SPDX-License-Identifier: MIT
// The operating-system calls on Linux and other POSIX systems.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every signal whose default action ends the process and that can be caught.
const int fatal_signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,   SIGXCPU,
                             SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};
struct sigaction previous_actions[std::size(fatal_signals)];
sigset_t mask_before_hold;
void (*interrupt_action)() = nullptr;

extern "C" void on_fatal_signal(int sig) {
  interrupt_action();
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

} // namespace

bool platform_open_input(const std::string &name, platform_input &in) {
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A folder opens for reading on Linux, but it is no input.
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    return false;
  }
  if (fd < 0)
    return false;
  in.handle = fd;
  in.regular = S_ISREG(st.st_mode);
  in.size = static_cast<std::uint64_t>(st.st_size);
  in.id[0] = st.st_dev;
  in.id[1] = st.st_ino;
  return true;
}

void platform_close_input(platform_input &in) {
  if (in.handle >= 0)
    close(static_cast<int>(in.handle));
  in.handle = -1;
}

std::int64_t platform_input_length(const platform_input &in) {
  const int fd = static_cast<int>(in.handle);
  const std::int64_t length = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  return length;
}

std::int64_t platform_read(std::intptr_t handle, unsigned char *buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(static_cast<int>(handle), buffer, size);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

bool platform_same_file(const std::string &name, const platform_input &in) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 && st.st_dev == in.id[0] && st.st_ino == in.id[1];
}

bool platform_create_output(const char *name, platform_output &out) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat st {};
  bool created = fd >= 0 && fstat(fd, &st) == 0;
  const bool regular = created && S_ISREG(st.st_mode);
  // Another run's lock lasts until its output is committed or removed.
  if (regular)
    created = flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, 0) == 0;
  if (!created) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  out.handle = fd;
  out.regular = regular;
  return true;
}

std::FILE *platform_output_stream(const platform_output &out, bool &out_of_memory) {
  const int fd = dup(static_cast<int>(out.handle));
  std::FILE *stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  out_of_memory = stream == nullptr && errno == ENOMEM;
  if (stream == nullptr && fd >= 0)
    close(fd);
  return stream;
}

void platform_discard_output(const platform_output &out, const char *name) {
  if (!out.regular)
    return;
  (void)!ftruncate(static_cast<int>(out.handle), 0);
  unlink(name);
}

void platform_close_output(platform_output &out) {
  if (out.handle >= 0)
    close(static_cast<int>(out.handle));
  out.handle = -1;
}

void platform_catch_interruptions(void (*on_interrupt)()) {
  interrupt_action = on_interrupt;
  struct sigaction act {};
  act.sa_handler = on_fatal_signal;
  act.sa_mask = fatal_set(); // one handler at a time
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    sigaction(fatal_signals[i], nullptr, &previous_actions[i]);
    if (previous_actions[i].sa_handler != SIG_IGN)
      sigaction(fatal_signals[i], &act, nullptr);
  }
}

// As they were before, so that one process can make many runs.
void platform_release_interruptions() {
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
    sigaction(fatal_signals[i], &previous_actions[i], nullptr);
}

void platform_hold_interruptions() {
  const sigset_t fatal = fatal_set();
  sigprocmask(SIG_BLOCK, &fatal, &mask_before_hold);
}

void platform_allow_interruptions() {
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

void platform_open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int null = open("/dev/null", O_RDWR); // the lowest free descriptor: fd itself
    if (null > 2)
      close(null);
  }
}

bool platform_stdout_is_console() {
  return isatty(STDOUT_FILENO) != 0;
}

// SPDX-License-Identifier: MIT
// The operating-system calls on Linux and other POSIX systems.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Every signal whose default action ends the process and that can be caught: those of the
// terminal and of job control, the limits, the faults (which kill can send too), and the
// real-time signals that the C library leaves to programs, added at run time.
const int fixed_fatal_signals[] = {
    SIGINT,    SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,  SIGTRAP,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
struct sigaction previous_actions[NSIG];
sigset_t mask_before_hold;
void (*interrupt_action)() = nullptr;

sigset_t fatal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : fixed_fatal_signals)
    sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    sigaddset(&set, sig);
  return set;
}

extern "C" void on_fatal_signal(int sig) {
  interrupt_action();
  // What was there before takes over: the default, which makes the process die of `sig` (with
  // its core dump where those are made), or a test harness's own report of a fault. Delivered
  // once this handler returns; a fault from the code itself would come back at once anyway.
  sigaction(sig, &previous_actions[sig], nullptr);
  std::raise(sig);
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

std::int64_t platform_skip(std::intptr_t handle, std::uint64_t n) {
  const int fd = static_cast<int>(handle);
  const off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0)
    return -1;
  const off_t end = lseek(fd, 0, SEEK_END);
  const off_t to =
      end < here ? here : here + static_cast<off_t>(std::min<std::uint64_t>(n, end - here));
  // Should the position be lost, the next read fails rather than reading the wrong bytes.
  return lseek(fd, to, SEEK_SET) == to ? to - here : 0;
}

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_input(const struct stat &st, const platform_input &in) {
  return st.st_dev == in.id[0] && st.st_ino == in.id[1];
}

} // namespace

bool platform_same_file(const std::string &name, const platform_input &in) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 && is_input(st, in);
}

namespace {

// The folder a name is in, and the name's last part.
std::pair<std::string, std::string> split_name(const std::string &name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos)
    return {".", name};
  return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// Where anyone may create a file and only owners may remove one (the system's temporary
// folders, spool and upload folders), a name can be planted by another user. What the kernel
// can be set to enforce is enforced here whatever its settings: a link is followed, and an
// existing FIFO or file opened, only when this user or the folder's owner made it. Sets the
// open flags that make sure what was looked at is what gets opened; false to refuse.
bool safe_in_shared_folder(int folder, const std::string &base, int &flags) {
  struct stat dir {};
  if (fstat(folder, &dir) != 0)
    return false;
  if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0)
    return true;
  struct stat st {};
  if (fstatat(folder, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    flags |= O_EXCL; // nothing there: make a new file or nothing (no dangling link followed)
    return errno == ENOENT;
  }
  // Such a name cannot be removed or replaced by others, so it stays the one looked at.
  const bool trusted = st.st_uid == geteuid() || st.st_uid == dir.st_uid;
  if (!S_ISLNK(st.st_mode))
    flags |= O_NOFOLLOW;
  return trusted || !(S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
}

} // namespace

output_opening platform_create_output(const char *name, const platform_input &in,
                                      platform_output &out) {
  const auto [folder_name, base] = split_name(name);
#ifdef O_PATH
  const int folder = open(folder_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  const int folder = open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  // Not blocking, so that a FIFO with no reader is not waited for with interruptions held.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  int fd = -1;
  if (folder >= 0 && safe_in_shared_folder(folder, base, flags)) {
    fd = openat(folder, base.c_str(), flags, 0666);
    if (fd < 0 && errno == ENXIO) {
      // The FIFO exists; waiting for its reader, any interruption ends the run as it would
      // anyway (nothing is armed for a FIFO).
      platform_allow_interruptions();
      fd = openat(folder, base.c_str(), O_WRONLY | O_CLOEXEC | (flags & O_NOFOLLOW));
      platform_hold_interruptions();
    }
  }
  if (folder >= 0)
    close(folder);
  struct stat st {};
  struct stat std_out {};
  output_opening result = output_opening::refused;
  const int status = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (status != -1 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0 && fstat(fd, &st) == 0) {
    // By now a name that did not lead to the input may: it is compared once more, opened.
    if (is_input(st, in))
      result = output_opening::input;
    // Records and messages in one file would overwrite each other; a device such as the null
    // device or a terminal is no such file.
    else if (fstat(STDOUT_FILENO, &std_out) == 0 && same_file(st, std_out) && !S_ISCHR(st.st_mode))
      result = output_opening::refused;
    // Another run's lock lasts until its output is committed or removed.
    else if (!S_ISREG(st.st_mode) || (flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, 0) == 0))
      result = output_opening::created;
  }
  if (result != output_opening::created) {
    if (fd >= 0)
      close(fd);
    return result;
  }
  out.handle = fd;
  out.regular = S_ISREG(st.st_mode);
  return result;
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
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&act.sa_mask, sig) != 1)
      continue;
    sigaction(sig, nullptr, &previous_actions[sig]);
    if (previous_actions[sig].sa_handler != SIG_IGN)
      sigaction(sig, &act, nullptr);
  }
}

// As they were before, so that one process can make many runs.
void platform_release_interruptions() {
  const sigset_t fatal = fatal_set();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&fatal, sig) == 1)
      sigaction(sig, &previous_actions[sig], nullptr);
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

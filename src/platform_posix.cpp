// SPDX-License-Identifier: MIT
// The operating-system calls on Linux and other POSIX systems.
#include "platform.h"

#include "descriptor_files.h"
#include "safe_open.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  walked_name w;
  if (!walk_name(name, true, w))
    return false;
  const int fd =
      openat(w.folder.fd, w.base.c_str(), O_RDONLY | O_CLOEXEC | (w.kernel_link ? 0 : O_NOFOLLOW));
  return fd >= 0 && input_from_descriptor(fd, in);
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
  return descriptor_skip(static_cast<int>(handle), n);
}

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name by which a file with no name can be given one.
std::string proc_name(std::intptr_t fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// A new file with no name yet in `folder`, or -1 where the system or the file system cannot make
// one, or where it could not be named later (no /proc).
int make_unnamed(int folder) {
#ifdef O_TMPFILE
  const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  struct stat made {};
  struct stat by_proc {};
  const std::string proc = proc_name(fd);
  if (fd >= 0 && fstat(fd, &made) == 0 && stat(proc.c_str(), &by_proc) == 0 &&
      same_file(made, by_proc))
    return fd;
  if (fd >= 0)
    close(fd);
#else
  (void)folder;
#endif
  return -1;
}

// How an output was opened.
enum class opened_as { existing, made_named, made_unnamed };

// Checks the opened output and, for a regular file with a name, takes the run's lock on it and
// empties it. `again` when the name no longer leads to what was locked: the opening starts anew.
output_opening take_output(int fd, const walked_name &w, opened_as how, const platform_input &in,
                           const output_rules &rules, bool &again) {
  again = false;
  struct stat folder {};
  struct stat st {};
  struct stat std_out {};
  if (fstat(w.folder.fd, &folder) != 0 || fstat(fd, &st) != 0)
    return output_opening::refused;
  if (how == opened_as::made_unnamed) // nobody else can reach it
    return output_opening::created;
  // By now a name that did not lead to the input may: it is compared once more, opened.
  if (is_input(st, in))
    return output_opening::input;
  // Records and messages in one file would overwrite each other; a device such as the null
  // device or a terminal is no such file.
  if (fstat(STDOUT_FILENO, &std_out) == 0 && same_file(st, std_out) && !S_ISCHR(st.st_mode))
    return output_opening::refused;
  // What was looked at may not be what was opened.
  if (how == opened_as::existing && !may_write_existing(folder, st))
    return output_opening::refused;
  if (!S_ISREG(st.st_mode))
    return output_opening::created;
  // Another run's lock lasts until its output is committed or removed.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    return output_opening::refused;
  // A run that failed may have removed the name while this one waited to lock its file, and
  // someone may have put another file in its place.
  struct stat now {};
  struct stat named {};
  again =
      fstat(fd, &now) != 0 || now.st_nlink == 0 ||
      fstatat(w.folder.fd, w.base.c_str(), &named, w.kernel_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(now, named);
  if (again || (rules.keep_wav && descriptor_holds_wav(fd)) || ftruncate(fd, 0) != 0)
    return output_opening::refused;
  return output_opening::created;
}

// Opens what `w` names, or makes it; `how` tells which. An existing regular file is opened for
// reading too when what it holds is to be looked at.
int open_output(const walked_name &w, const output_rules &rules, opened_as &how) {
  how = opened_as::existing;
  struct stat st {};
  struct stat folder {};
  if (fstat(w.folder.fd, &folder) != 0)
    return -1;
  const int nofollow = w.kernel_link ? 0 : O_NOFOLLOW;
  if (fstatat(w.folder.fd, w.base.c_str(), &st, w.kernel_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || w.kernel_link)
      return -1;
    how = opened_as::made_unnamed;
    const int fd = make_unnamed(w.folder.fd);
    if (fd >= 0)
      return fd;
    how = opened_as::made_named;
    // Made under its name at once; should one be there by now, it is looked at again.
    return openat(w.folder.fd, w.base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
  }
  if (rules.only_new) {
    errno = EEXIST; // made by someone else since the first look
    return -1;
  }
  if (!may_write_existing(folder, st))
    return -1;
  // Not blocking, so that a FIFO with no reader is not waited for with interruptions held.
  const int flags = O_CLOEXEC | O_NONBLOCK | nofollow;
  int fd = rules.keep_wav && S_ISREG(st.st_mode)
               ? openat(w.folder.fd, w.base.c_str(), O_RDWR | flags)
               : -1;
  if (fd < 0)
    fd = openat(w.folder.fd, w.base.c_str(), O_WRONLY | flags);
  if (fd < 0 && errno == ENXIO && S_ISFIFO(st.st_mode)) {
    // Waiting for its reader, any interruption ends the run as it would anyway (nothing is
    // armed for a FIFO).
    platform_allow_interruptions();
    fd = openat(w.folder.fd, w.base.c_str(), O_WRONLY | O_CLOEXEC | nofollow);
    platform_hold_interruptions();
  }
  const int status = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

} // namespace

output_opening platform_create_output(const char *name, const platform_input &in,
                                      const output_rules &rules, platform_output &out) {
  // The name's own last part, where a failed run removes it, and what it leads to.
  walked_name named;
  walked_name target;
  if (!walk_name(name, false, named) || named.base.size() >= sizeof out.base)
    return output_opening::refused;
  struct stat there {};
  if (rules.only_new &&
      fstatat(named.folder.fd, named.base.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return output_opening::taken;
  if (!follow_last_part(named, target) || target.base.size() >= sizeof out.base)
    return output_opening::refused;
  // A name that vanishes or is replaced while it is opened is looked up again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    opened_as how = opened_as::existing;
    const int fd = open_output(target, rules, how);
    if (fd < 0 && how == opened_as::made_named && errno == EEXIST)
      continue;
    if (fd < 0)
      return rules.only_new && errno == EEXIST ? output_opening::taken : output_opening::refused;
    bool again = false;
    const output_opening taken = take_output(fd, target, how, in, rules, again);
    if (taken != output_opening::created) {
      close(fd);
      if (again)
        continue;
      return taken;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return output_opening::refused;
    }
    out.handle = fd;
    out.regular = S_ISREG(st.st_mode);
    out.unnamed = how == opened_as::made_unnamed;
    const walked_name &where = out.unnamed ? target : named;
    out.folder = fcntl(where.folder.fd, F_DUPFD_CLOEXEC, 0);
    where.base.copy(out.base, sizeof out.base - 1);
    if (out.folder < 0) {
      platform_close_output(out);
      return output_opening::refused;
    }
    return output_opening::created;
  }
  return output_opening::refused;
}

bool platform_commit_output(platform_output &out) {
  if (!out.unnamed)
    return true;
  // linkat refuses a name that exists: another run's output, or anything planted.
  const std::string proc = proc_name(out.handle);
  if (linkat(AT_FDCWD, proc.c_str(), out.folder, out.base, AT_SYMLINK_FOLLOW) != 0)
    return false;
  out.unnamed = false;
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

void platform_discard_output(const platform_output &out, const char *) {
  if (!out.regular || out.unnamed) // an unnamed file goes with its last descriptor
    return;
  const int fd = static_cast<int>(out.handle);
  (void)!ftruncate(fd, 0);
  struct stat output {};
  struct stat named {};
  if (fstat(fd, &output) == 0 && fstatat(out.folder, out.base, &named, 0) == 0 &&
      same_file(output, named))
    unlinkat(out.folder, out.base, 0);
}

void platform_close_output(platform_output &out) {
  if (out.handle >= 0)
    close(static_cast<int>(out.handle));
  if (out.folder >= 0)
    close(out.folder);
  out.handle = -1;
  out.folder = -1;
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
    // The lowest free descriptor: fd itself. Without a null device (an empty /dev), a folder
    // opened for reading takes the place, which nothing can be read from or written to.
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
      null = open("/", O_RDONLY | O_DIRECTORY);
    if (null > 2)
      close(null);
  }
}

bool platform_stdout_is_console() {
  return isatty(STDOUT_FILENO) != 0;
}

std::vector<std::string> platform_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void platform_print(std::FILE *stream, const std::string &text) {
  std::fputs(text.c_str(), stream);
}

namespace {

// The batch's programs that are running, for an interruption to end.
volatile pid_t running_children[platform_most_children];

} // namespace

std::size_t platform_cores() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<std::size_t>(cores) : 1;
}

std::string platform_program_beside(const char *name) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
  const std::string path =
      length > 0 && static_cast<std::size_t>(length) < sizeof self ? std::string(self, length) : "";
  const std::size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + name;
}

bool platform_start_program(const std::vector<std::string> &argv, platform_child &child) {
  std::size_t slot = 0;
  while (slot < platform_most_children && running_children[slot] != 0)
    ++slot;
  int pipe_ends[2];
  if (slot == platform_most_children || pipe2(pipe_ends, O_CLOEXEC) != 0)
    return false;
#ifdef F_SETPIPE_SZ
  // Read only once the program has ended, so all it prints must fit.
  fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20);
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (failed != 0) {
    close(pipe_ends[0]);
    return false;
  }
  running_children[slot] = pid;
  child.process = pid;
  child.output = pipe_ends[0];
  return true;
}

std::size_t platform_wait_child(std::vector<platform_child> &children, int &status,
                                std::string &printed) {
  for (;;) {
    int how = 0;
    const pid_t pid = waitpid(-1, &how, 0);
    if (pid < 0 && errno == EINTR)
      continue;
    if (pid < 0)
      return children.size();
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i].process != pid)
        continue;
      for (volatile pid_t &slot : running_children)
        if (slot == pid)
          slot = 0;
      status = WIFEXITED(how) ? WEXITSTATUS(how) : -1;
      printed.clear();
      char buffer[4096];
      for (std::int64_t got;
           (got = platform_read(children[i].output, reinterpret_cast<unsigned char *>(buffer),
                                sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(got));
      close(static_cast<int>(children[i].output));
      return i;
    }
  }
}

void platform_end_children() {
  for (volatile pid_t &slot : running_children)
    if (slot != 0)
      kill(slot, SIGTERM);
}

bool platform_names_fold_case() {
  return false;
}

// SPDX-License-Identifier: MIT
// The process on Linux and other POSIX systems: signals, standard streams, the batch's setting.
#include "platform/process.h"

#include "platform/posix_signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
sigset_t mask_before_hold;
void (*interrupt_action)() = nullptr;

} // namespace

struct sigaction previous_actions[NSIG];
volatile sig_atomic_t ending_signal = SIGTERM;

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
  ending_signal = sig;
  interrupt_action();
  // What was there before takes over: the default, which makes the process die of `sig` (with
  // its core dump where those are made), or a test harness's own report of a fault. Delivered
  // once this handler returns; a fault from the code itself would come back at once anyway.
  sigaction(sig, &previous_actions[sig], nullptr);
  std::raise(sig);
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

int platform_main_ends(int status) {
  return status;
}

bool platform_stdout_is_console() {
  return isatty(STDOUT_FILENO) != 0;
}

namespace {

// The process the batch's setting names, or 0.
pid_t named_batch() {
  const char *value = std::getenv("TUNSKEL_FROM_BATCH");
  if (value == nullptr || *value < '1' || *value > '9')
    return 0;
  char *end = nullptr;
  errno = 0;
  const long long pid = std::strtoll(value, &end, 10);
  return *end == '\0' && errno == 0 && pid == static_cast<pid_t>(pid) ? static_cast<pid_t>(pid) : 0;
}

// The batch that started this run, as its setting names it, or 0. The setting counts only when it
// names this run's own parent, which is how the batch starts its conversions: a value set by
// hand, or inherited through some other program, is no batch's.
pid_t starting_batch() {
  static const pid_t batch = named_batch() == getppid() ? named_batch() : 0;
  return batch;
}

// Standard output is a pipe that nobody reads any more.
bool printing_to_nobody() {
  struct stat st {};
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode) && poll(&out, 1, 0) == 1 &&
         (out.revents & POLLERR) != 0;
}

} // namespace

bool platform_run_by_batch() {
  return starting_batch() != 0;
}

void platform_end_with_the_batch() {
  const pid_t batch = starting_batch();
  // Named, yet not the parent: set by hand, or a batch that died before this run could look (it
  // has another parent now). A batch's conversion prints into a pipe that the batch alone reads,
  // closed by then (by the time an output is named, also in a conversion started while a sibling
  // of it, not yet running, still held a copy): such a run ends as its batch's death would end it.
  if (batch == 0 && named_batch() != 0 && printing_to_nobody())
    std::raise(SIGTERM);
  if (batch == 0)
    return;
#ifdef PR_SET_PDEATHSIG
  // Ended as an interruption ends it once the batch is gone, even by SIGKILL; a batch gone since
  // the setting was read (this run has another parent now) ends it now.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != batch)
    std::raise(SIGTERM);
#endif
}

std::vector<std::string> platform_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void platform_print(std::FILE *stream, const std::string &text) {
  std::fputs(text.c_str(), stream);
}

// SPDX-License-Identifier: MIT
// The batch's programs on Linux and other POSIX systems: started with posix_spawn, read through
// pipes, waited for, and ended or stopped with the batch.
#include "platform/children.h"

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/posix_signals.h"
#include "platform/safe_open.h"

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

// `path` from the root, as it is from this program's folder.
std::string absolute(const std::string &path) {
  char *here = path.empty() || path[0] == '/' ? nullptr : getcwd(nullptr, 0);
  if (here == nullptr)
    return path;
  std::string whole = std::string(here) + "/" + path;
  std::free(here);
  return whole;
}

// The batch's programs that are running, for an interruption to end.
volatile pid_t running_children[platform_most_children];

} // namespace

std::size_t platform_cores() {
#ifdef __linux__
  // The cores this process may run on (taskset, a container's share), not all the machine has.
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&usable));
#endif
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<std::size_t>(cores) : 1;
}

std::string platform_program_beside(const char *name, const std::string &self) {
  char own[4096];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own);
  std::string path;
  if (length > 0 && static_cast<std::size_t>(length) < sizeof own) {
    path.assign(own, static_cast<std::size_t>(length));
  } else if (self.find('/') != std::string::npos) {
    path = self;
  } else if (const char *folders = std::getenv("PATH")) {
    // As the shell found it; an empty or relative entry would be the current folder, where
    // anyone may have put a program of that name.
    const std::string list = folders;
    for (std::size_t at = 0; at <= list.size() && path.empty();) {
      std::size_t colon = list.find(':', at);
      if (colon == std::string::npos)
        colon = list.size();
      const std::string folder = list.substr(at, colon - at);
      std::string candidate = folder;
      candidate += '/';
      candidate += self;
      if (!folder.empty() && folder[0] == '/' && access(candidate.c_str(), X_OK) == 0)
        path = candidate;
      at = colon + 1;
    }
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return "";
  // From the root, as the conversions start in other folders.
  return absolute(path.substr(0, slash) + "/" + name);
}

void platform_allow_waiting_for_children() {
  std::signal(SIGCHLD, SIG_DFL);
}

namespace {

// True where /proc/self/fd names this process's open files, as the kernel's /proc does.
bool open_files_named() {
  static const bool named =
      is_system_folder(owned_fd(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)).fd);
  return named;
}

// The descriptor a conversion finds its output's folder at, as /proc/self/fd/3.
constexpr int output_folder_fd = 3;

} // namespace

start_result platform_start_program(const platform_start &start, std::string &given_output,
                                    platform_child &child) {
  std::size_t slot = 0;
  while (slot < platform_most_children && running_children[slot] != 0)
    ++slot;
  const bool same_folder = start.output_folder->id[0] == start.folder->id[0] &&
                           start.output_folder->id[1] == start.folder->id[1];
  const bool pass_folder = !same_folder && open_files_named();
  // The output's folder as the conversion can name it: the folder it starts in, the open folder
  // passed on, or (without /proc) its path.
  owned_fd passed;
  if (same_folder) {
    given_output = start.output;
  } else if (pass_folder) {
    // Appended to: in a + b, GCC 12 for 32-bit ARM sees an overlap that is none.
    given_output = "/proc/self/fd/";
    given_output += std::to_string(output_folder_fd) + '/' + start.output;
    passed = owned_fd(fcntl(static_cast<int>(start.output_folder->handle), F_DUPFD_CLOEXEC,
                            output_folder_fd + 1));
  } else {
    given_output = absolute(start.output_path);
  }
  // Out of descriptors, as out of processes, the batch waits for a conversion to end.
  int pipe_ends[2];
  if (slot == platform_most_children)
    return start_result::no_processes;
  if ((pass_folder && passed.fd < 0) || pipe2(pipe_ends, O_CLOEXEC) != 0)
    return errno == EMFILE || errno == ENFILE ? start_result::no_processes : start_result::failed;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Started in the input's folder, by its descriptor, before any descriptor is put in place.
  posix_spawn_file_actions_addfchdir_np(&actions, static_cast<int>(start.folder->handle));
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  if (passed.fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, passed.fd, output_folder_fd);
  // Every signal at its default and none blocked: a signal the caller ignores (SIGTERM, SIGINT
  // from a background job) must still end a conversion that the batch passes it on to.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = start.program;
  std::string input = start.input;
  char *args[] = {program.data(), input.data(), given_output.data(), nullptr};
  // The batch's own process id, which the conversion ends with (platform_end_with_the_batch).
  // Once: a value this program inherited is not passed on.
  const std::string setting = "TUNSKEL_FROM_BATCH";
  std::string from_batch = setting + "=" + std::to_string(getpid());
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, setting.c_str(), setting.size()) != 0 ||
        ((*e)[setting.size()] != '=' && (*e)[setting.size()] != '\0'))
      env.push_back(*e);
  env.push_back(from_batch.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, args[0], &actions, &attributes, args, env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (failed != 0) {
    close(pipe_ends[0]);
    return failed == EAGAIN ? start_result::no_processes : start_result::failed;
  }
  running_children[slot] = pid;
  child.process = pid;
  child.output = pipe_ends[0];
  return start_result::started;
}

namespace {

// How the process `pid`, which has ended or is ending, ended.
void wait_for(pid_t pid, platform_child_end &end) {
  int how = 0;
  while (waitpid(pid, &how, 0) < 0 && errno == EINTR) {
  }
  for (volatile pid_t &slot : running_children)
    if (slot == pid)
      slot = 0;
  end.status = WIFEXITED(how) ? WEXITSTATUS(how) : -1;
  end.ended_by.clear();
  if (WIFSIGNALED(how)) {
    const int sig = WTERMSIG(how);
    const char *abbreviation = sigabbrev_np(sig);
    const char *description = sigdescr_np(sig);
    end.ended_by = (abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                            : "signal " + std::to_string(sig)) +
                   (description != nullptr ? " (" + std::string(description) + ")" : "");
  }
}

} // namespace

platform_child::~platform_child() {
  if (output >= 0)
    close(static_cast<int>(output));
}

std::size_t platform_wait_child(const std::vector<platform_child *> &children,
                                platform_child_end &end) {
  // What each prints is read as it comes; a program has ended once its pipe closes.
  std::vector<pollfd> pipes(children.size());
  for (;;) {
    for (std::size_t i = 0; i < children.size(); ++i)
      pipes[i] = {static_cast<int>(children[i]->output), POLLIN, 0};
    if (children.empty())
      return children.size();
    if (poll(pipes.data(), pipes.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return children.size();
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (pipes[i].revents == 0)
        continue;
      char buffer[4096];
      platform_child &child = *children[i];
      const std::int64_t got =
          platform_read(child.output, reinterpret_cast<unsigned char *>(buffer), sizeof buffer);
      if (got > 0) {
        child.printed.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      wait_for(static_cast<pid_t>(child.process), end);
      end.printed = std::move(child.printed);
      return i;
    }
  }
}

void platform_end_children() {
  for (volatile pid_t &slot : running_children)
    if (slot != 0)
      kill(slot, ending_signal);
}

namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_request(int sig) {
  if (stop_signal != 0) { // asked again: at once
    on_fatal_signal(sig);
    return;
  }
  stop_signal = sig;
  ending_signal = sig;
  platform_end_children();
}

} // namespace

void platform_catch_stop_requests() {
  struct sigaction act {};
  act.sa_handler = on_stop_request;
  act.sa_mask = fatal_set();
  for (const int sig : stop_signals)
    if (previous_actions[sig].sa_handler != SIG_IGN)
      sigaction(sig, &act, nullptr);
}

bool platform_stop_requested() {
  return stop_signal != 0;
}

void platform_end_by_stop_request() {
  const int sig = stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM;
  std::fflush(stdout);
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

// SPDX-License-Identifier: MIT
// The batch's programs, started and waited for on POSIX (posix_children.cpp) and Windows
// (windows_children.cpp); only the batch links them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A program run by the batch, with standard output a pipe, read as it prints, so that a long
// run's percentages never fill it. Its pipe (and on Windows its process handle) is released when
// this is destroyed; the process is not waited for then.
struct platform_child {
  std::intptr_t process = -1; // a process id, or a Windows HANDLE
  std::intptr_t output = -1;  // the pipe's reading end
  std::string printed;        // what it has printed so far

  platform_child() = default;
  platform_child(platform_child &&other) noexcept
      : process(std::exchange(other.process, -1)), output(std::exchange(other.output, -1)),
        printed(std::move(other.printed)) {}
  platform_child &operator=(platform_child &&other) noexcept {
    std::swap(process, other.process);
    std::swap(output, other.output);
    std::swap(printed, other.printed);
    return *this;
  }
  platform_child(const platform_child &) = delete;
  platform_child &operator=(const platform_child &) = delete;
  ~platform_child();
};

// How many programs can run at once on this machine's processors.
std::size_t platform_cores();

// The most programs the batch runs at once.
constexpr std::size_t platform_most_children = 64;

// The path of the program `name` ("tunskel") in the folder this program is in, `self` being how
// it was started (argv[0]): found from the system (/proc) where it can be, else from `self` when
// that names a path, else from the absolute folders of PATH; never from the current folder by
// default. Empty when that folder cannot be found.
std::string platform_program_beside(const char *name, const std::string &self);

// Lets the programs this one starts be waited for, whatever the caller left (POSIX: SIGCHLD at
// its default, which an ignored SIGCHLD is not).
void platform_allow_waiting_for_children();

struct platform_folder;

// A conversion to start: in the folder of its input, with names relative to it, so that no path
// is too long and no folder swapped meanwhile is followed.
struct platform_start {
  std::string program;                            // its path
  const platform_folder *folder = nullptr;        // the input's folder, open
  std::string input;                              // the input's name there
  const platform_folder *output_folder = nullptr; // the output's folder, open
  std::string output;                             // the output's name there
  // The output's path from this program's own folder, for a system where its open folder cannot
  // be named (Linux without /proc).
  std::string output_path;
};

enum class start_result {
  started,
  no_processes, // the system has none to spare now: tried again once another has ended
  failed,
};

// Starts `start.program` on the input and output, with every signal at its default and run by
// the batch's rules (see platform_run_by_batch: the setting passed once, any inherited value left
// out), which end it when this program ends however it ends. `given_output` is the output's name
// as the program is given it: its name alone in the input's folder, or a name that leads to the
// open folder itself (POSIX: /proc/self/fd/3/NAME, the folder passed as descriptor 3).
start_result platform_start_program(const platform_start &start, std::string &given_output,
                                    platform_child &child);

// How one of the batch's programs ended.
struct platform_child_end {
  int status = -1;      // its exit status, when it exited of itself
  std::string ended_by; // otherwise the signal that ended it: "SIGXFSZ (File size limit exceeded)"
  std::string printed;  // everything it printed
};

// Waits until one of `children` ends: its index (children.size() when none can end). What each
// prints meanwhile is added to its `printed`; the one that ended gives it up to `end`.
std::size_t platform_wait_child(const std::vector<platform_child *> &children,
                                platform_child_end &end);

// Ends every program started and not yet waited for, as the interruption that ends this one
// would end it, so that each gives its output up. Safe in an interruption.
void platform_end_children();

// After platform_catch_interruptions, and until they are released: an interruption from the
// user (POSIX: SIGINT, SIGTERM or SIGHUP, unless the caller ignores it; Windows: Ctrl-C or
// Ctrl-Break) is a request to stop: the first is passed on to every program started (which gives
// its output up) and noted, and this program goes on; a second ends it at once, as any other
// interruption does.
void platform_catch_stop_requests();

// True once a request to stop has come. Hold interruptions around the question and the start
// that follows it, so that no program is started that the request missed.
bool platform_stop_requested();

// Ends this program as the request to stop would have ended it (POSIX: dies of its signal).
[[noreturn]] void platform_end_by_stop_request();

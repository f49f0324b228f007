// SPDX-License-Identifier: MIT
// The process in a web page's worker, which has no signals, other users or console of its own.
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Tells the worker how the run ended: a run that waited for its input returns from main long
// after emscripten's own call of it has.
EM_JS(void, report_end, (int status), { Module.main_ended(status); });

// A page is never interrupted: closing it ends the run with its files.
void platform_catch_interruptions(void (*)()) {}
void platform_release_interruptions() {}
void platform_hold_interruptions() {}
void platform_allow_interruptions() {}

void platform_open_closed_standard_streams() {}

// The page shows the messages as a console does, each percentage the moment it is printed.
bool platform_run_by_batch() {
  return false;
}

void platform_end_with_the_batch() {}

int platform_main_ends(int status) {
  std::fflush(stdout);
  report_end(status);
  return status;
}

bool platform_stdout_is_console() {
  return true;
}

std::vector<std::string> platform_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void platform_print(std::FILE *stream, const std::string &text) {
  std::fputs(text.c_str(), stream);
}

// SPDX-License-Identifier: MIT
// The start that both programs share.
#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "run_files.h"

bool command_line_accepted(int argc, char **argv, const char *banner, const char *usage) {
  platform_open_closed_standard_streams();
  end_cleanly_when_memory_runs_out();
  // On a console every message, each percentage included, must show the moment it is printed.
  if (platform_stdout_is_console())
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::fputs(banner, stdout);
  // "/?" is the only form of help; "-?" or "/h" are taken as file names.
  if ((argc != 2 && argc != 3) || std::strcmp(argv[1], "/?") == 0) {
    std::fputs(usage, stdout);
    return false;
  }
  return true;
}

std::string shown_name(const std::string &name) {
  if (!platform_stdout_is_console())
    return name;
  std::string shown = name;
  for (char &c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      c = '?';
  return shown;
}

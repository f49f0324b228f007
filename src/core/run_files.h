// SPDX-License-Identifier: MIT
// The input of one run, and the end of one that nothing caught; the output is output_file.h's.
#pragma once

#include <cstdio>
#include <string>

#include "core/messages.h"
#include "platform/files.h"
#include "platform/process.h"

// From now on, an exception that nothing catches ends the process as any failure does: the
// output given up, status 1, and "Not enough memory!" on standard output when memory ran out.
void end_cleanly_on_uncaught_exceptions();

// The input, opened for reading; owns its handle.
struct input_file {
  platform_input file;

  input_file() = default;
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;
  ~input_file() { close(); }

  // False, after printing the reason, when `name` cannot be opened or is a folder.
  bool open(const std::string &name, std::FILE *messages);
  void close();
};

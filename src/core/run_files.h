// SPDX-License-Identifier: MIT
// The input of one run and the messages both programs print; the output is output_file.h's.
#pragma once

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

// Messages that both programs print.
extern const char cant_read_input[];   // a read error (not the end of the input)
extern const char cant_write_output[]; // a write, flush or close of the output failed
extern const char no_memory[];
extern const char done[];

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

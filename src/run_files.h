// SPDX-License-Identifier: MIT
// The input and output files of one run, shared by the converter and the decoder: the input is
// opened first, the output is never the input, only one run writes an output at a time, and a
// failed or interrupted run leaves no records behind.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "platform.h"

// Messages that both programs print.
extern const char cant_read_input[];   // a read error (not the end of the input)
extern const char cant_write_output[]; // a write, flush or close of the output failed
extern const char no_memory[];
extern const char done[];

// From now on, running out of memory anywhere ends the process as any failure does: the output
// removed, "Not enough memory!" on standard output, status 1.
void end_cleanly_when_memory_runs_out();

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

// The output. From the moment it exists until it is committed, an interruption empties and
// removes it (a regular file only: a device or a FIFO is written to but never removed), and so
// does the destructor: whatever ends the run, no partial records remain, under any name.
struct output_file {
  std::FILE *stream = nullptr;

  output_file() = default;
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  ~output_file();

  // Refuses an output that leads to `in`, one that another run is writing, and one that `rules`
  // forbid; then creates or truncates it. False, after printing the reason, when nothing was
  // created or changed.
  bool create(const std::string &name, const input_file &in, const output_rules &rules,
              std::FILE *messages);

  // Flushes and closes the output, checking that every byte reached it, gives a new output its
  // name, and keeps it. False, after printing cant_write_output when a byte did not reach it or
  // "Can't create outfile!" when the name was taken meanwhile; the destructor then removes it.
  bool commit(std::FILE *messages);

  // A regular file, which can be written anywhere again; not a pipe or a device.
  bool regular() const { return file_.regular; }

private:
  platform_output file_;
  std::unique_ptr<char[]> name_; // a copy that never moves, for the interruption handler
  void finish();
};

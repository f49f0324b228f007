// The input and output files of one run, shared by the converter and the decoder: the input is
// opened first, the output is never the input, and a failed or interrupted run leaves no output
// behind (only a regular file that this run created or truncated is ever removed).
#pragma once

#include <cstdio>
#include <string>
#include <sys/stat.h>

// Messages that both programs print.
extern const char cant_read_input[];   // a read error (not the end of the input)
extern const char cant_write_output[]; // a write, flush or close of the output failed
extern const char no_memory[];
extern const char done[];

struct run_files {
  int in_fd = -1;
  struct stat in_stat {};
  std::FILE *out = nullptr;
  std::string out_name;
  bool out_regular = false;
};

// Opens the input, refuses an output that leads to it, and creates the output. On failure
// prints the reason to `messages`, closes what it opened and returns false.
bool run_files_open(run_files &f, const std::string &input, const std::string &output,
                    std::FILE *messages);

void run_files_close_input(run_files &f);

// The one way out after the output exists: prints `message` (when not null), closes both files
// and removes the output. Returns the exit status, 1.
int run_files_abandon(run_files &f, const char *message, std::FILE *messages);

// Closes both files, checking that every buffered byte reached the output; abandons with
// cant_write_output when one did not. True when the output is complete.
bool run_files_finish(run_files &f, std::FILE *messages);

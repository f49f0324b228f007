// SPDX-License-Identifier: MIT
// Entry point: the banner, the command line and the names; the run does the rest.
#include <cstdio>

#include "command_line.h"
#include "conversion_run.h"
#include "file_names.h"

namespace {
const char banner[] = "TUNSKEL - WAV to GSM 06.10 converter\n\n";
const char usage[] = "Usage: TUNSKEL infile[.wav] [outfile[.gsm]]\n\n";
const char converting[] = "Converting: %s\n        to: %s\n\n";
} // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (!command_line_accepted(argc, argv, banner, usage, status))
    return status;
  const file_names names = derive_file_names(argv[1], argc == 3 ? argv[2] : nullptr);
  std::printf(converting, shown_name(names.input).c_str(), shown_name(names.output).c_str());
  return run_conversion(names, stdout);
}

// Entry point: the banner, the command line and the names; the run does the rest.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "conversion_run.h"
#include "file_names.h"

namespace {
const char banner[] = "TUNSKEL - WAV to GSM 06.10 converter\n\n";
const char usage[] = "Usage: TUNSKEL infile[.wav] [outfile[.gsm]]\n\n";
const char converting[] = "Converting: %s\n        to: %s\n\n";
} // namespace

int main(int argc, char **argv) {
  // On a console every message, each percentage included, must show the moment it is printed.
  if (isatty(STDOUT_FILENO))
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::fputs(banner, stdout);
  if ((argc != 2 && argc != 3) || std::strcmp(argv[1], "/?") == 0) {
    std::fputs(usage, stdout);
    return 1;
  }
  const file_names names = derive_file_names(argv[1], argc == 3 ? argv[2] : nullptr);
  std::printf(converting, names.input.c_str(), names.output.c_str());
  return run_conversion(names, stdout);
}

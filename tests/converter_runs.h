// SPDX-License-Identifier: MIT
// Shared by the end-to-end tests: running the built converter, and the texts it prints.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

#include "test_support.h"

inline const std::string tunskel = TUNSKEL_BINARY;
inline const std::string banner = "TUNSKEL - WAV to GSM 06.10 converter\n\n";
inline const std::string usage = "Usage: TUNSKEL infile[.wav] [outfile[.gsm]]\n\n";
inline const std::string done = "Done!\n\n";
inline const std::string warning = "WARNING: downsampling to 8 kHz results in poor quality!\n\n";
inline const std::string data_short = "WARNING: WAV data is shorter than its header says!\n\n";

inline std::string names(const std::string &in, const std::string &out) {
  return banner + "Converting: " + in + "\n        to: " + out + "\n\n";
}

inline std::string described(unsigned channels, unsigned long rate, unsigned bits) {
  return "Input file is a " + std::to_string(channels) + "-channel, " + std::to_string(rate) +
         " Hz, " + std::to_string(bits) + "-bit WAV.\n\n";
}

// The percentages from..to as the converter prints them, each ending in a carriage return.
inline std::string percentages(int from, int to) {
  std::string s;
  for (int p = from; p <= to; ++p) {
    char line[16];
    std::snprintf(line, sizeof line, "%3d%%\r", p);
    s += line;
  }
  return s;
}

// The last percentage in the messages, -1 when there is none.
inline int last_percentage(const std::string &messages) {
  const std::size_t sign = messages.rfind("%\r");
  return sign == std::string::npos || sign < 3 ? -1 : std::stoi(messages.substr(sign - 3, 3));
}

// Runs the converter on `args` in `dir`, otherwise as `o` says.
inline run_result convert(const temp_dir &dir, const std::vector<std::string> &args,
                          run_options o = {}) {
  std::vector<std::string> argv{tunskel};
  argv.insert(argv.end(), args.begin(), args.end());
  o.dir = dir.path.string();
  return run_program(argv, o);
}

// Converts `file` fed through a FIFO named in.wav by a writer in the background, into out.gsm.
inline run_result convert_stream(const temp_dir &dir, const bytes &file) {
  write_file(dir / "source", file);
  EXPECT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0);
  return run_program({"sh", "-c", "cat source > in.wav & exec \"$0\" in.wav out.gsm", tunskel},
                     {.dir = dir.path.string()});
}

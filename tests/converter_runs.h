// SPDX-License-Identifier: MIT
// Shared by the end-to-end tests: running the built converter, and the texts it prints.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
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

inline run_result convert(const temp_dir &dir, const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv{tunskel};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, dir.path.string(), env);
}

// Converts `file` fed through a FIFO named in.wav by a writer in the background, into out.gsm.
inline run_result convert_stream(const temp_dir &dir, const bytes &file) {
  write_file(dir / "source", file);
  EXPECT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0);
  return run_program({"sh", "-c", "cat source > in.wav & exec \"$0\" in.wav out.gsm", tunskel},
                     dir.path.string());
}

// Runs `action` once the run has paused at `marker` (the fault shim's pause), then lets it go on.
struct at_pause {
  std::atomic<bool> ended = false;
  bool paused = false;
  std::thread thread;

  at_pause(const std::string &marker, std::function<void()> action)
      : thread([this, marker, action = std::move(action)] {
          while (!ended && !exists(marker))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (!exists(marker))
            return;
          paused = true;
          action();
          std::filesystem::remove(marker);
        }) {}
  // Once the run is over: whether it paused.
  bool join() {
    ended = true;
    thread.join();
    return paused;
  }
};

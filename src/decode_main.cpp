// SPDX-License-Identifier: MIT
// Entry point of the companion decoder: the banner, the command line and the names.
#include <cstdio>
#include <string>

#include "command_line.h"
#include "file_names.h"
#include "record_decoder.h"

namespace {
const char banner[] = "TUNSKEL-DECODE - GSM 06.10 frame records to WAV\n\n";
const char usage[] = "Usage: tunskel-decode RECORDS [OUT.wav]\n\n";
const char decoding[] = "Decoding: %s\n      to: %s\n\n";
} // namespace

int main(int argc, char **argv) {
  int status = 0;
  if (!command_line_accepted(argc, argv, banner, usage, status))
    return status;
  const std::string records = argv[1];
  const std::string wav = argc == 3 ? argv[2] : with_extension(records, ".wav");
  std::printf(decoding, shown_name(records).c_str(), shown_name(wav).c_str());
  return run_decode(records, wav, argc == 2, stdout);
}

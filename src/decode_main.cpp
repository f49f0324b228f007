// Entry point of the companion decoder: the banner, the command line and the names.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "file_names.h"
#include "record_decoder.h"

namespace {
const char banner[] = "TUNSKEL-DECODE - GSM 06.10 frame records to WAV\n\n";
const char usage[] = "Usage: tunskel-decode RECORDS [OUT.wav]\n\n";
const char decoding[] = "Decoding: %s\n      to: %s\n\n";
} // namespace

int main(int argc, char **argv) {
  if (isatty(STDOUT_FILENO))
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::fputs(banner, stdout);
  if ((argc != 2 && argc != 3) || std::strcmp(argv[1], "/?") == 0) {
    std::fputs(usage, stdout);
    return 1;
  }
  const std::string records = argv[1];
  const std::string wav = argc == 3 ? argv[2] : with_extension(records, ".wav");
  std::printf(decoding, records.c_str(), wav.c_str());
  return run_decode(records, wav, stdout);
}

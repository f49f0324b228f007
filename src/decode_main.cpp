// SPDX-License-Identifier: MIT
// Entry point of the companion decoder: the banner, the command line and the names.
#include <cstdio>
#include <string>

#include "core/command_line.h"
#include "core/file_names.h"
#include "core/messages.h"
#include "core/record_decoder.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {
int run_command(int argc, char **argv) {
  std::vector<std::string> args;
  int status = 0;
  if (!command_line_accepted(argc, argv, decoder_banner, decoder_usage, name_count::one_or_two,
                             args, status))
    return status;
  const std::string &records = args[1];
  const std::string wav = args.size() == 3 ? args[2] : with_extension(records, ".wav");
  platform_print(stdout, decoding_label + shown_name(records) + decoded_to_label + shown_name(wav) +
                             "\n\n");
  return run_decode(records, wav, args.size() == 2, stdout);
}

} // namespace

int main(int argc, char **argv) {
  // Started by the batch, it ends with it; the batch itself takes no such setting.
  platform_end_with_the_batch();
  return platform_main_ends(run_command(argc, argv));
}

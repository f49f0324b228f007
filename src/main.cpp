// SPDX-License-Identifier: MIT
// Entry point: the banner, the command line and the names; the run does the rest.
#include <cstdio>

#include "core/command_line.h"
#include "core/conversion_run.h"
#include "core/file_names.h"
#include "core/messages.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

int run_command(int argc, char **argv) {
  std::vector<std::string> args;
  int status = 0;
  if (!command_line_accepted(argc, argv, converter_banner, converter_usage, name_count::one_or_two,
                             args, status))
    return status;
  const file_names names =
      derive_file_names(args[1].c_str(), args.size() == 3 ? args[2].c_str() : nullptr);
  platform_print(stdout, converting_label + shown_name(names.input) + to_label +
                             shown_name(names.output) + "\n\n");
  return run_conversion(names, stdout);
}

} // namespace

int main(int argc, char **argv) {
  // Started by the batch, it ends with it; the batch itself takes no such setting.
  platform_end_with_the_batch();
  return platform_main_ends(run_command(argc, argv));
}

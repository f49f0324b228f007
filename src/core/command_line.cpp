// SPDX-License-Identifier: MIT
// The start that both programs share.
#include "core/command_line.h"

#include <cstdio>

#include "core/messages.h"
#include "core/run_files.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {
const char version[] = TUNSKEL_VERSION "\n\n";
} // namespace

bool command_line_accepted(int argc, char **argv, const char *banner, const char *usage,
                           name_count names, std::vector<std::string> &args, int &status) {
  platform_open_closed_standard_streams();
  end_cleanly_on_uncaught_exceptions();
  args = platform_arguments(argc, argv);
  // On a console every message, each percentage included, must show the moment it is printed.
  if (platform_stdout_is_console())
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::fputs(banner, stdout);
  const auto alone = [&](const char *word) { return args.size() == 2 && args[1] == word; };
  if (alone("--version")) {
    std::fputs(version_label, stdout);
    std::fputs(version, stdout);
    status = 0;
    return false;
  }
  // "/?" first asks for help where one or two names are taken; "-?" or "/h" are file names.
  const bool counted = names == name_count::any || args.size() == 2 || args.size() == 3;
  const bool help_first = args.size() > 1 && args[1] == "/?" && names == name_count::one_or_two;
  if (!counted || help_first || alone("/?") || alone("-h") || alone("--help")) {
    std::fputs(usage, stdout);
    status = 1;
    return false;
  }
  return true;
}

std::string shown_name(const std::string &name) {
  if (!platform_stdout_is_console())
    return name;
  std::string shown;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // U+0080 to U+009F in UTF-8 (C2 80 to C2 9F) are controls to a terminal too, such as CSI.
    if (c == 0xC2 && i + 1 < name.size() &&
        (static_cast<unsigned char>(name[i + 1]) & 0xE0) == 0x80) {
      shown += '?';
      ++i;
    } else {
      shown += c < 0x20 || c == 0x7F ? '?' : name[i];
    }
  }
  return shown;
}

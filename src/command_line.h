// SPDX-License-Identifier: MIT
// The start that both programs share: the banner, the usage text for a wrong command line, and
// the names as they are echoed.
#pragma once

#include <string>

// Opens the null device on closed standard streams, makes an exhausted memory end the process
// cleanly, prints the banner, then checks for one or two arguments. False, with the exit status
// in `status`, when the command line was answered here: the usage text for "/?", "-h", "--help"
// or a wrong number of arguments (status 1), the version for "--version" (status 0).
bool command_line_accepted(int argc, char **argv, const char *banner, const char *usage,
                           int &status);

// A name as it is echoed: on a console each control character is shown as '?', so that a name
// cannot move the cursor, clear the screen or retitle the window; to a file or pipe, byte for
// byte, as scripts read it.
std::string shown_name(const std::string &name);

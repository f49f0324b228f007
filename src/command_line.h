// SPDX-License-Identifier: MIT
// The start that both programs share: the banner, the usage text for a wrong command line, and
// the names as they are echoed.
#pragma once

#include <string>

// Opens the null device on closed standard streams, makes an exhausted memory end the process
// cleanly, prints the banner, then checks for one or two arguments, the first not "/?". False,
// after printing the usage text, when the command line is not accepted.
bool command_line_accepted(int argc, char **argv, const char *banner, const char *usage);

// A name as it is echoed: on a console each control character is shown as '?', so that a name
// cannot move the cursor, clear the screen or retitle the window; to a file or pipe, byte for
// byte, as scripts read it.
std::string shown_name(const std::string &name);

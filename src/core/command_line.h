// SPDX-License-Identifier: MIT
// The start that both programs share: the banner, the usage text for a wrong command line, and
// the names as they are echoed.
#pragma once

#include <string>
#include <vector>

// How many names a program takes after its own.
enum class name_count { one_or_two, any };

// Opens the null device on closed standard streams, makes an exhausted memory end the process
// cleanly, reads the command line into `args` (its own name first), prints the banner, then
// checks the number of names. False, with the exit status in `status`, when the command line was
// answered here: the usage text for "/?", "-h" or "--help" alone or a wrong number of names
// (status 1), the version for "--version" alone (status 0).
bool command_line_accepted(int argc, char **argv, const char *banner, const char *usage,
                           name_count names, std::vector<std::string> &args, int &status);

// A name as it is echoed: on a console each control character is shown as '?', so that a name
// cannot move the cursor, clear the screen or retitle the window; to a file or pipe, byte for
// byte, as scripts read it.
std::string shown_name(const std::string &name);

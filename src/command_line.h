// SPDX-License-Identifier: MIT
// The start that both programs share: the banner, and the usage text for a wrong command line.
#pragma once

// Opens the null device on closed standard streams, makes an exhausted memory end the process
// cleanly, prints the banner, then checks for one or two arguments, the first not "/?". False,
// after printing the usage text, when the command line is not accepted.
bool command_line_accepted(int argc, char **argv, const char *banner, const char *usage);

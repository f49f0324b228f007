// SPDX-License-Identifier: MIT
// The file-name rules: the input and output names derived from the command line.
#pragma once

#include <string>

struct file_names {
  std::string input;
  std::string output;
};

// The name up to its extension, plus `extension`. The extension starts at the last '.' anywhere
// in the name, a folder part included; a '.' only in the first place (".HIDDEN") starts none.
std::string with_extension(const std::string &name, const char *extension);

// The converter's names. `second` may be null. The appended ".WAV" and ".GSM" are upper case.
file_names derive_file_names(const char *first, const char *second);

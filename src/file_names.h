// The file-name rules: the input and output names derived from the command line.
#pragma once

#include <string>

struct file_names {
  std::string input;
  std::string output;
};

// `second` may be null. Extensions are found by the last '.' anywhere in the argument (a
// directory part included); the appended ".WAV" and ".GSM" are upper case.
file_names derive_file_names(const char *first, const char *second);

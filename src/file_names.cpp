// The file-name rules.
#include "file_names.h"

#include <cstring>

file_names derive_file_names(const char *first, const char *second) {
  file_names names;
  names.input = first;
  // A '.' only in the first place (".HIDDEN") does not start an extension.
  std::size_t dot = names.input.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    dot = names.input.size();
    names.input += ".WAV";
  }
  if (second != nullptr) {
    names.output = second;
    if (std::strchr(second, '.') == nullptr)
      names.output += ".GSM";
  } else {
    names.output = names.input.substr(0, dot) + ".GSM";
  }
  return names;
}

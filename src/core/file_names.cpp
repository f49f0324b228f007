// SPDX-License-Identifier: MIT
// The file-name rules.
#include "core/file_names.h"

#include <cstring>

namespace {

// Cuts a name at its last '.' and joins an extension on; the same test decides whether the input
// name gets ".WAV" and whether there is anything to cut before ".GSM" is added.
bool has_extension(const std::string &name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0;
}

} // namespace

std::string with_extension(const std::string &name, const char *extension) {
  // "a.b.wav" with ".GSM" becomes "a.b.GSM", while ".HIDDEN" becomes ".HIDDEN.GSM".
  return (has_extension(name) ? name.substr(0, name.rfind('.')) : name) + extension;
}

file_names derive_file_names(const char *first, const char *second) {
  file_names names;
  names.input = has_extension(first) ? std::string(first) : std::string(first) + ".WAV";
  if (second == nullptr)
    names.output = with_extension(first, ".GSM");
  else if (std::strchr(second, '.') == nullptr) // here a '.' in the first place counts
    names.output = std::string(second) + ".GSM";
  else
    names.output = second;
  return names;
}

// SPDX-License-Identifier: MIT
// The hidden name of a new output.
#include "platform/hidden_names.h"

std::string hidden_name(const std::string &base, std::uint64_t random) {
  std::size_t kept = base.size() < 200 ? base.size() : 200;
  while (kept > 0 && kept < base.size() && (static_cast<unsigned char>(base[kept]) & 0xC0) == 0x80)
    --kept; // not inside a character
  // Appended to: in a + b, GCC 12 sees an overlap that is none.
  std::string name = ".";
  name.append(base, 0, kept);
  name += '.';
  for (int i = 0; i < 12; ++i)
    name += "0123456789abcdef"[(random >> (4 * i)) & 0xF];
  return name;
}

// SPDX-License-Identifier: MIT
// The test suite's oracle: the whole conversion written the plain way, one byte at a time, in the
// order the program's behaviour is defined, sharing no code with the converter but libgsm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct reference_run {
  std::string messages;                             // from the description line on
  int status = 1;                                   // the exit status
  std::optional<std::vector<unsigned char>> output; // the records, or none when removed
};

// Converts the bytes of a whole input file. `measurable` is false for input that cannot be
// measured (a pipe or a FIFO), whose percentage is scaled by the length its header declares.
reference_run reference_convert(const std::vector<unsigned char> &file, bool measurable = true);

// A file of `size` bytes that are zero but for `parts` (each at its offset), as a sparse file
// holds gigabytes on no disk.
struct sparse_bytes {
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>> parts;

  unsigned char operator[](std::uint64_t at) const;
};

// The same conversion of such a file.
reference_run reference_convert(const sparse_bytes &file);

// SPDX-License-Identifier: MIT
// The hidden name of a new output: the output's own name in it, cut only at a whole character, and
// twelve hex digits, so that it fits one part of a path and tells whose records it holds.
#include "platform/hidden_names.h"

#include <gtest/gtest.h>

TEST(hidden_names, the_name_and_twelve_hex_digits) {
  EXPECT_EQ(hidden_name("take.GSM", 0x0123456789abcdefULL), ".take.GSM.fedcba987654");
  const std::string long_name(300, 'a');
  EXPECT_EQ(hidden_name(long_name, 0), "." + std::string(200, 'a') + ".000000000000");
  // "é" is two bytes: one that would be cut in half is left out whole.
  const std::string accents = std::string(199, 'a') + "\xc3\xa9" + "b";
  EXPECT_EQ(hidden_name(accents, 0), "." + std::string(199, 'a') + ".000000000000");
}

// SPDX-License-Identifier: MIT
// Checking one record: framing bytes and frame signature.
#include "record_decoder.h"

#include <gtest/gtest.h>

TEST(record_decoder, record_check) {
  unsigned char good[38] = {0xFE, 0xFE, 0xD3};
  good[36] = good[37] = 0xA5;
  EXPECT_EQ(record_check(good), record_fault::none);
  const struct {
    int at;
    unsigned char value;
    record_fault fault;
  } cases[] = {{0, 0xFF, record_fault::framing},   {1, 0x00, record_fault::framing},
               {35, 0x01, record_fault::framing},  {36, 0xA4, record_fault::framing},
               {37, 0x00, record_fault::framing},  {2, 0xC3, record_fault::signature},
               {2, 0xE0, record_fault::signature}, {2, 0xDF, record_fault::none},
               {2, 0xD0, record_fault::none},      {20, 0x00, record_fault::none}};
  for (const auto &c : cases) {
    unsigned char r[38];
    std::copy(good, good + 38, r);
    r[c.at] = c.value;
    EXPECT_EQ(record_check(r), c.fault) << "byte " << c.at << " = " << int{c.value};
  }
}

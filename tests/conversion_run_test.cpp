// SPDX-License-Identifier: MIT
// Sample decoding, stereo mixing and the rate reduction of the conversion loop.
#include "core/conversion_run.h"

#include <gtest/gtest.h>

// An 8-bit sample is unsigned with silence at 0x80, so it decodes as (byte - 128) * 256: 0xFF
// gives 127 * 256 = 32512, short of the 16-bit maximum. The 16-bit form takes the low byte first.
TEST(conversion_run, sample_decoding) {
  EXPECT_EQ(sample_from_8bit(0x80), 0);
  EXPECT_EQ(sample_from_8bit(0x00), -32768);
  EXPECT_EQ(sample_from_8bit(0xFF), 32512);
  EXPECT_EQ(sample_from_8bit(0x81), 256);
  EXPECT_EQ(sample_from_16bit(0x00, 0x00), 0);
  EXPECT_EQ(sample_from_16bit(0x34, 0x12), 0x1234);
  EXPECT_EQ(sample_from_16bit(0xFF, 0xFF), -1);
  EXPECT_EQ(sample_from_16bit(0x00, 0x80), -32768);
  EXPECT_EQ(sample_from_16bit(0xFF, 0x7F), 32767);
}

TEST(conversion_run, stereo_halves_each_channel_before_adding) {
  // Each half is rounded toward zero before the sum. So -1 and -1 give 0, where an arithmetic
  // shift would give -2, and 32767 with -32768 gives 16383 - 16384 = -1. Halving first also keeps
  // two full-scale channels within 16 bits.
  const int cases[][3] = {{1, 1, 0},           {-1, -1, 0},           {3, 3, 2},
                          {-3, -3, -2},        {32767, 32767, 32766}, {-32768, -32768, -32768},
                          {32767, -32768, -1}, {1000, -1000, 0},      {5, 0, 2}};
  for (const auto &c : cases)
    EXPECT_EQ(mix_stereo(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

namespace {

// The 1-based input frames retained among the first n at `rate`.
std::vector<int> retained(std::uint32_t rate, int n) {
  rate_reducer r;
  r.rate = rate;
  std::vector<int> kept;
  for (int i = 1; i <= n; ++i) {
    if (rate_keep(r))
      kept.push_back(i);
  }
  return kept;
}

} // namespace

// Frame n is kept when floor(8000 * n / rate) goes up. At 11025 Hz, frame 3 reaches 2.18 and is
// kept, while frame 4 reaches only 2.90 and is dropped. Above 8000 Hz, frame 1 is therefore never
// kept.
TEST(conversion_run, rate_reduction_drops_samples) {
  EXPECT_EQ(retained(8000, 5), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(retained(16000, 8), (std::vector<int>{2, 4, 6, 8}));
  EXPECT_EQ(retained(11025, 16), (std::vector<int>{2, 3, 5, 6, 7, 9, 10, 12, 13, 14, 16}));
  EXPECT_EQ(retained(22050, 16), (std::vector<int>{3, 6, 9, 12, 14}));
  EXPECT_EQ(retained(44100, 16), (std::vector<int>{6, 12}));
}

TEST(conversion_run, rate_reduction_keeps_floor_8000n_over_rate) {
  // Up to rates where a 32-bit accumulator would wrap.
  for (std::uint32_t rate : {8001u, 44100u, 48000u, 96000u, 4294959296u, 4294967295u}) {
    rate_reducer r;
    r.rate = rate;
    std::uint64_t kept = 0;
    // Near the 32-bit limit one frame in about 536871 is kept, so 200000 frames would keep none
    // and prove little; 3000000 keep five.
    const std::uint64_t n = rate > 1000000 ? 3000000 : 200000;
    for (std::uint64_t i = 1; i <= n; ++i) {
      kept += rate_keep(r);
      if (i % 999 == 0 || i == n) {
        ASSERT_EQ(kept, 8000 * i / rate) << rate << " Hz after " << i;
      }
    }
  }
}

TEST(conversion_run, frames_to_keep_agrees_with_dropping_one_by_one) {
  for (std::uint32_t rate : {8000u, 8001u, 11025u, 44100u, 48000u, 4294967295u}) {
    rate_reducer one_by_one, skipping;
    one_by_one.rate = skipping.rate = rate;
    for (int kept = 0; kept < 2000; ++kept) {
      // The count starts at 1 because it includes the kept frame itself, which is why only frames
      // - 1 are dropped below.
      std::uint64_t frames = 1;
      while (!rate_keep(one_by_one))
        ++frames;
      ASSERT_EQ(rate_frames_to_keep(skipping), frames) << rate << " Hz, kept " << kept;
      rate_drop(skipping, frames - 1);
      ASSERT_TRUE(rate_keep(skipping));
      // Equal accumulators show that skipping leaves no rounding error to shift later frames.
      ASSERT_EQ(skipping.accumulator, one_by_one.accumulator);
    }
  }
}

TEST(conversion_run, progress_adds_one_percent_per_pass_at_most) {
  // After five passes 44 + 5 * 2 = 54 bytes have paid for five steps of 10, with 4 left over.
  progress_meter m{44, 10};
  for (int pass = 1; pass <= 5; ++pass) { // the header's 44 bytes are owed, one percent a pass
    EXPECT_TRUE(progress_advance(m, 2));
    EXPECT_EQ(m.percent, pass);
  }
  progress_meter every_pass{44, 0}; // a file under 100 bytes
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_TRUE(progress_advance(every_pass, 4));
}

TEST(conversion_run, quiet_passes_agree_with_advancing_one_by_one) {
  // A step of 0 has no quiet passes and must not be used as a divisor.
  for (std::int64_t step : {0, 1, 3, 4, 5, 44, 320, 1000003}) {
    for (std::int64_t bytes : {1, 2, 4}) {
      progress_meter one_by_one{44, step}, skipping{44, step};
      for (int percent = 0; percent < 50; ++percent) {
        std::uint64_t quiet = 0;
        while (!progress_advance(one_by_one, bytes))
          ++quiet;
        ASSERT_EQ(progress_quiet_passes(skipping, 1u << 30, bytes), quiet) << step << " " << bytes;
        // A limit below the quiet count is returned as it is.
        ASSERT_EQ(progress_quiet_passes(skipping, quiet / 2, bytes), quiet / 2);
        // Just enough passes to reach the percent: the last of them is not quiet.
        ASSERT_EQ(progress_quiet_passes(skipping, quiet + 1, bytes), quiet) << step << " " << bytes;
        progress_pass_over(skipping, quiet, bytes);
        ASSERT_TRUE(progress_advance(skipping, bytes));
        ASSERT_EQ(skipping.counter, one_by_one.counter);
      }
    }
  }
}

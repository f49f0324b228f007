// SPDX-License-Identifier: MIT
// The companion decoder: checks a file of 38-byte frame records and decodes it with libgsm into
// a 16-bit mono 8 kHz PCM WAV file, so that a result can be heard and checked before it ships.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/frame_writer.h"

// The most records whose sound a WAV header can describe: its RIFF size, 36 bytes more than the
// data, must fit 32 bits.
constexpr std::uint64_t most_records =
    (0xFFFFFFFFull - 36) / (std::uint64_t{samples_per_block} * 2);

enum class record_fault { none, framing, signature };

// What is wrong with one record: its framing bytes (0xFE 0xFE ... 0x00 0xA5 0xA5), or the
// frame's signature (0xD in the high four bits of its first byte).
record_fault record_check(const unsigned char record[38]);

// Decodes `records` into `wav`, printing every message to `messages`. Returns the exit status:
// 0 for an intact file, 1 otherwise (the output then removed). `record_limit` is smaller only in
// tests.
// A `wav` name that was made up rather than given (`derived`) never replaces a file.
int run_decode(const std::string &records, const std::string &wav, bool derived,
               std::FILE *messages, std::uint64_t record_limit = most_records);

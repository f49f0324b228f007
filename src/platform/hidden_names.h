// SPDX-License-Identifier: MIT
// The hidden name a new output is written under beside its own until the commit, alike on every
// platform: ".NAME.XXXXXXXXXXXX", which no other run can guess in time to take it first (and which
// is made only where no file has it, so a guess would not be used anyway).
#pragma once

#include <cstdint>
#include <string>

// How many hidden names are tried while another file has each.
constexpr int hidden_name_attempts = 8;

// "." + `base` (cut to 200 bytes, at a whole UTF-8 character, so that the name fits one part of
// a path everywhere) + "." + twelve hex digits of `random`.
std::string hidden_name(const std::string &base, std::uint64_t random);

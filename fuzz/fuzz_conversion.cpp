// SPDX-License-Identifier: MIT
// Fuzz target: the whole conversion run on an arbitrary input file, with the real writer and
// libgsm, compared with the tests' plain reference conversion: the messages, the exit status and
// the output's bytes (or its absence) must all match. Each input is run with the program's own
// read size and with a tiny one, so that sample frames straddle the reader's refills.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "core/conversion_run.h"
#include "core/file_names.h"
#include "reference_converter.h"

namespace {

using bytes = std::vector<unsigned char>;

reference_run run_here(const file_names &names, std::size_t read_size) {
  char *text = nullptr;
  std::size_t length = 0;
  std::FILE *messages = open_memstream(&text, &length);
  if (messages == nullptr)
    __builtin_trap();
  reference_run r;
  r.status = run_conversion(names, messages, read_size);
  std::fclose(messages);
  r.messages.assign(text, length);
  std::free(text);
  std::ifstream out(names.output, std::ios::binary);
  if (out)
    r.output = bytes(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  unlink(names.output.c_str());
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const file_names names = [] {
    std::string base = "/tmp/tunskel-fuzz-" + std::to_string(getpid());
    return file_names{base + ".wav", base + ".gsm"};
  }();
  std::FILE *in = std::fopen(names.input.c_str(), "wb");
  if (in == nullptr || std::fwrite(data, 1, size, in) != size || std::fclose(in) != 0)
    __builtin_trap();
  const reference_run expected = reference_convert(bytes(data, data + size));
  for (std::size_t read_size : {input_buffer_size, 1 + size % 13}) {
    const reference_run got = run_here(names, read_size);
    if (got.messages != expected.messages || got.status != expected.status ||
        got.output != expected.output)
      __builtin_trap();
  }
  unlink(names.input.c_str());
  return 0;
}

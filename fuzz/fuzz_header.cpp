// SPDX-License-Identifier: MIT
// Fuzz target: header acceptance and the walk to the data chunk, on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "core/input_reader.h"
#include "core/wav_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static std::FILE *messages = std::fopen("/dev/null", "w");
  static input_reader in;
  int fd = memfd_create("fuzz-wav", 0);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0)
    __builtin_trap();
  input_reader_init(in, fd);
  unsigned char bytes[wav_header_size];
  if (input_reader_read(in, bytes, sizeof bytes) == sizeof bytes) {
    wav_header header = wav_header_parse(bytes);
    std::uint64_t skipped = 0;
    if (wav_header_accept(header, messages) && wav_find_data(in, header, skipped)) {
      // The walk stops only on a data chunk, and never claims more than the input held.
      if (header.data_id[0] != 'd' || wav_header_size + skipped > size)
        __builtin_trap();
    }
  }
  close(fd);
  return 0;
}

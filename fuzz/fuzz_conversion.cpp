// Fuzz target: the whole conversion run on an arbitrary input file, with the real writer and
// libgsm, into a temporary output file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "conversion_run.h"
#include "file_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static std::FILE *messages = std::fopen("/dev/null", "w");
  static const file_names names = [] {
    std::string base = "/tmp/tunskel-fuzz-" + std::to_string(getpid());
    return file_names{base + ".wav", base + ".gsm"};
  }();
  std::FILE *in = std::fopen(names.input.c_str(), "wb");
  if (in == nullptr || std::fwrite(data, 1, size, in) != size || std::fclose(in) != 0)
    __builtin_trap();
  int status = run_conversion(names, messages);
  struct stat st {};
  bool output_left = stat(names.output.c_str(), &st) == 0;
  // Success leaves whole records; failure leaves nothing.
  if (status == 0 ? !output_left || st.st_size % 38 != 0 : status != 1 || output_left)
    __builtin_trap();
  unlink(names.output.c_str());
  unlink(names.input.c_str());
  return 0;
}

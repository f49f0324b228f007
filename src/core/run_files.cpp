// SPDX-License-Identifier: MIT
// The input of one run, and the end of a run that nothing caught.
#include "core/run_files.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "output/output_file.h"

namespace {

// The programs throw nothing but std::bad_alloc, and when memory is that short even throwing it
// can fail, which ends here with no exception at all; either way without unwinding.
[[noreturn]] void end_uncaught() {
  discard_armed_output();
  bool out_of_memory = true;
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc &) {
    } catch (...) {
      out_of_memory = false;
    }
  }
  if (out_of_memory)
    std::fputs(no_memory, stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

} // namespace

void end_cleanly_on_uncaught_exceptions() {
  std::set_terminate(end_uncaught);
}

bool input_file::open(const std::string &name, std::FILE *messages) {
  if (!platform_open_input(name, file)) {
    std::fputs(cant_open, messages);
    return false;
  }
  return true;
}

void input_file::close() {
  platform_close_input(file);
}

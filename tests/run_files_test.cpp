// SPDX-License-Identifier: MIT
// The end of a run that nothing caught: the output given up, status 1, and "Not enough memory!"
// only when memory ran out.
#include "core/run_files.h"

#include <new>
#include <stdexcept>

#include "output/output_file.h"
#include "test_support.h"

namespace {

// Starts a run's files and then ends it as an exception that nothing catches would.
[[noreturn]] void run_ended_by(const temp_dir &dir, bool out_of_memory) {
  if (std::freopen((dir / "printed").c_str(), "w", stdout) == nullptr)
    std::_Exit(2);
  end_cleanly_on_uncaught_exceptions();
  input_file in;
  output_file out;
  if (!in.open(dir / "in", stdout) || !out.create(dir / "out", in, {}, stdout) ||
      std::fputs("records", out.stream) < 0)
    std::_Exit(3);
  // What the C++ runtime does with an exception that nothing catches: terminate with it current.
  try {
    if (out_of_memory)
      throw std::bad_alloc();
    throw std::runtime_error("a fault of the program's own");
  } catch (...) {
    std::terminate();
  }
  std::_Exit(4);
}

} // namespace

TEST(run_files, an_exception_nothing_catches_gives_the_output_up) {
  for (const bool out_of_memory : {true, false}) {
    temp_dir dir;
    write_file(dir / "in", {1});
    // Written in place, since it has a second name, and so given up by emptying and removing it.
    write_file(dir / "out", {1, 2, 3});
    ASSERT_EQ(link((dir / "out").c_str(), (dir / "other").c_str()), 0);
    EXPECT_EXIT(run_ended_by(dir, out_of_memory), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(dir / "other"), bytes{}) << out_of_memory;
    EXPECT_EQ(folder_names(dir.path), (std::vector<std::string>{"in", "other", "printed"}));
    const bytes printed = read_file(dir / "printed");
    EXPECT_EQ(std::string(printed.begin(), printed.end()),
              out_of_memory ? "Not enough memory!\n\n" : "")
        << out_of_memory;
  }
}

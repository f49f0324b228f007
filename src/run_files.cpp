// SPDX-License-Identifier: MIT
// The input and output files of one run, and the cleanup on failure and on interruptions.
#include "run_files.h"

#include "command_line.h"

#include <cstdlib>
#include <cstring>
#include <exception>

const char cant_read_input[] = "Can't read infile!\n\n";
const char cant_write_output[] = "Can't write to outfile!\n\n";
const char no_memory[] = "Not enough memory!\n\n";
const char done[] = "Done!\n\n";

namespace {

const char cant_open[] = "Can't open infile!\n\n";
const char same_file[] = "Infile and outfile are the same file!\n\n";
const char cant_create[] = "Can't create outfile!\n\n";
// Only a name the program made up is kept so (the decoder's with one argument).
const char name_taken[] = " exists already: to replace it, give its name as the second "
                          "argument!\n\n";

// What an interruption removes. Set and cleared only while interruptions are held back or with
// `armed` down, so the handler never sees them half set.
volatile int armed = 0;
platform_output armed_output;
const char *armed_name = nullptr;

// Emptied first: another link to the file keeps no records, nor does a name that cannot be
// removed (a read-only folder).
void remove_armed_output() {
  if (armed)
    platform_discard_output(armed_output, armed_name);
}

// The programs throw nothing but std::bad_alloc, and when memory is that short even throwing it
// can fail, so an exhausted memory ends here, without unwinding.
[[noreturn]] void end_out_of_memory() {
  remove_armed_output();
  std::fputs(no_memory, stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

} // namespace

void end_cleanly_when_memory_runs_out() {
  std::set_terminate(end_out_of_memory);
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

bool output_file::create(const std::string &name, const input_file &in, const output_rules &rules,
                         std::FILE *messages) {
  // Creating the output would truncate the input if both names lead to one file (X.GSM with no
  // second argument, another letter case, a link). Checked here first so that the usual refusal
  // creates nothing, and again once the output is open, in case the name changed in between.
  if (platform_same_file(name, in.file)) {
    std::fputs(same_file, messages);
    return false;
  }
  name_.reset(new char[name.size() + 1]);
  std::memcpy(name_.get(), name.c_str(), name.size() + 1);

  platform_catch_interruptions(remove_armed_output);
  // Held back until the removal is armed: no interruption finds the output existing but unarmed.
  platform_hold_interruptions();
  const output_opening opened = platform_create_output(name_.get(), in.file, rules, file_);
  if (opened == output_opening::created && file_.regular) {
    armed_output = file_;
    armed_name = name_.get();
    armed = 1;
  }
  platform_allow_interruptions();
  if (opened != output_opening::created) {
    platform_release_interruptions();
    if (opened == output_opening::taken)
      platform_print(messages, shown_name(name) + name_taken);
    else
      std::fputs(opened == output_opening::input ? same_file : cant_create, messages);
    return false;
  }

  bool out_of_memory = false;
  stream = platform_output_stream(file_, out_of_memory);
  if (stream == nullptr) {
    std::fputs(out_of_memory ? no_memory : cant_create, messages);
    return false;
  }
  return true;
}

bool output_file::commit(std::FILE *messages) {
  bool written = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  written = std::fclose(stream) == 0 && written;
  stream = nullptr;
  if (!written) {
    std::fputs(cant_write_output, messages);
    return false;
  }
  // A new output gets its name only now, complete; a name taken meanwhile is left alone.
  if (!platform_commit_output(file_)) {
    std::fputs(cant_create, messages);
    return false;
  }
  finish();
  return true;
}

output_file::~output_file() {
  if (file_.handle < 0) // never created, or committed
    return;
  if (stream != nullptr)
    std::fclose(stream);
  platform_discard_output(file_, name_.get());
  finish();
}

void output_file::finish() {
  armed = 0;
  platform_close_output(file_);
  platform_release_interruptions();
}

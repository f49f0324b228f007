// The input and output files of one run, and the cleanup on failure and on fatal signals.
#include "run_files.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

const char cant_read_input[] = "Can't read infile!\n\n";
const char cant_write_output[] = "Can't write to outfile!\n\n";
const char no_memory[] = "Not enough memory!\n\n";
const char done[] = "Done!\n\n";

namespace {

const char cant_open[] = "Can't open infile!\n\n";
const char same_file[] = "Infile and outfile are the same file!\n\n";
const char cant_create[] = "Can't create outfile!\n\n";

// An interrupted run must not leave a partial output under the real name. The handler removes
// the output only once this run has created it, so an interrupted start removes nothing.
volatile std::sig_atomic_t output_armed = 0;
const char *output_path = nullptr;
const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_output_and_die(int sig) {
  if (output_armed)
    unlink(output_path);
  std::signal(sig, SIG_DFL);
  std::raise(sig); // delivered once the handler returns, so the process dies of `sig`
}

void catch_fatal_signals() {
  for (int sig : fatal_signals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) // a caller that ignores a signal keeps it ignored
      continue;
    struct sigaction act {};
    act.sa_handler = remove_output_and_die;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

// Closes whatever is open, input first; false when closing the output failed.
bool close_files(run_files &f) {
  run_files_close_input(f);
  bool closed = true;
  if (f.out != nullptr)
    closed = std::fclose(f.out) == 0;
  f.out = nullptr;
  return closed;
}

} // namespace

bool run_files_open(run_files &f, const std::string &input, const std::string &output,
                    std::FILE *messages) {
  f.in_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  // A folder opens for reading on Linux, but it is no input.
  if (f.in_fd >= 0 && (fstat(f.in_fd, &f.in_stat) != 0 || S_ISDIR(f.in_stat.st_mode)))
    run_files_close_input(f);
  if (f.in_fd < 0) {
    std::fputs(cant_open, messages);
    return false;
  }
  // Creating the output would truncate the input if both names lead to one file (X.GSM with no
  // second argument, another letter case, a link).
  struct stat out_stat {};
  if (stat(output.c_str(), &out_stat) == 0 && out_stat.st_dev == f.in_stat.st_dev &&
      out_stat.st_ino == f.in_stat.st_ino) {
    std::fputs(same_file, messages);
    run_files_close_input(f);
    return false;
  }
  catch_fatal_signals();
  f.out = std::fopen(output.c_str(), "wb");
  if (f.out == nullptr) {
    std::fputs(cant_create, messages);
    run_files_close_input(f);
    return false;
  }
  f.out_name = output;
  f.out_regular = fstat(fileno(f.out), &out_stat) == 0 && S_ISREG(out_stat.st_mode);
  output_path = f.out_name.c_str();
  output_armed = f.out_regular ? 1 : 0;
  return true;
}

void run_files_close_input(run_files &f) {
  if (f.in_fd >= 0)
    close(f.in_fd);
  f.in_fd = -1;
}

int run_files_abandon(run_files &f, const char *message, std::FILE *messages) {
  if (message != nullptr)
    std::fputs(message, messages);
  close_files(f);
  if (f.out_regular)
    unlink(f.out_name.c_str());
  output_armed = 0;
  return 1;
}

bool run_files_finish(run_files &f, std::FILE *messages) {
  bool written = std::fflush(f.out) == 0 && std::ferror(f.out) == 0;
  if (!close_files(f) || !written) {
    run_files_abandon(f, cant_write_output, messages);
    return false;
  }
  output_armed = 0;
  return true;
}

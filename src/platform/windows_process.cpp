// SPDX-License-Identifier: MIT
// The process on Windows: console events, standard streams, the wide command line, printing.
#include "platform/process.h"

#include "platform/windows_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <windows.h>

// Whether Ctrl-C and Ctrl-Break are requests to stop, and whether one has come.
bool stop_requests = false;
volatile LONG stop_requested = 0;

namespace {

void (*interrupt_action)() = nullptr;
CRITICAL_SECTION holding;
bool holding_made = false;

// Ctrl-C, Ctrl-Break and a closed console come on a thread of their own. An interruption that
// comes while the output is being created waits until it is armed.
BOOL WINAPI on_console_event(DWORD event) {
  const bool from_user = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  if (stop_requests && from_user && InterlockedExchange(&stop_requested, 1) == 0)
    return TRUE; // the programs started have it too, from the console
  EnterCriticalSection(&holding);
  interrupt_action();
  ExitProcess(STATUS_CONTROL_C_EXIT); // how Windows ends a program on Ctrl-C
}

} // namespace

void platform_catch_interruptions(void (*on_interrupt)()) {
  if (!holding_made) {
    InitializeCriticalSection(&holding);
    holding_made = true;
  }
  interrupt_action = on_interrupt;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void platform_release_interruptions() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
}

void platform_hold_interruptions() {
  EnterCriticalSection(&holding);
}

void platform_allow_interruptions() {
  LeaveCriticalSection(&holding);
}

void platform_open_closed_standard_streams() {
  std::FILE *streams[] = {stdin, stdout, stderr};
  for (int fd = 0; fd <= 2; ++fd)
    if (_get_osfhandle(fd) == -1 || _fileno(streams[fd]) < 0)
      (void)!std::freopen("NUL", fd == 0 ? "r" : "w", streams[fd]);
}

bool platform_run_by_batch() {
  return false;
}

// Windows ends the batch's programs with it through their job.
void platform_end_with_the_batch() {}

int platform_main_ends(int status) {
  return status;
}

bool platform_stdout_is_console() {
  return _isatty(_fileno(stdout)) != 0;
}

// The C runtime's own reading of the wide command line, as wmain would get it.
struct startup_info {
  int new_mode;
};
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int glob,
                              startup_info *info);

std::vector<std::string> platform_arguments(int argc, char **argv) {
  int count = 0;
  wchar_t **wide = nullptr;
  wchar_t **env = nullptr;
  startup_info info{0};
  if (__wgetmainargs(&count, &wide, &env, 0, &info) != 0 || wide == nullptr)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    args.push_back(narrow_name(wide[i]));
  return args;
}

void platform_print(std::FILE *stream, const std::string &text) {
  const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (stream != stdout || !GetConsoleMode(console, &mode)) {
    std::fputs(text.c_str(), stream);
    return;
  }
  std::fflush(stream);
  const std::wstring wide = wide_text(text.c_str());
  DWORD written = 0;
  WriteConsoleW(console, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

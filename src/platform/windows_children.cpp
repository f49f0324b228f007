// SPDX-License-Identifier: MIT
// The batch's programs on Windows: started in a job that ends them with the batch, read through
// pipes, waited for, and stopped by the console's Ctrl-C.
#include "platform/children.h"

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/windows_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

namespace {

// One argument as the C runtime's parser reads it back: quoted, with the backslashes before a
// quote doubled.
void append_argument(std::wstring &line, const std::wstring &arg) {
  if (!line.empty())
    line += L' ';
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

} // namespace

std::size_t platform_cores() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

std::string platform_program_beside(const char *name, const std::string &) {
  std::vector<wchar_t> self(32768);
  const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  const std::wstring path(self.data(), length);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::string folder = slash == std::wstring::npos ? "." : narrow_name(path.substr(0, slash));
  return folder + "\\" + name + ".exe";
}

namespace {

// The batch's programs end with it however it ends: they are in a job that ends them all once
// its last handle, the batch's, closes. Where no job can be made they run to their end.
HANDLE children_job() {
  static const HANDLE job = [] {
    const HANDLE made = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (made != nullptr &&
        !SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return static_cast<HANDLE>(nullptr);
    }
    return made;
  }();
  return job;
}

// Takes what the program has printed so far, without waiting for more.
void read_what_is_there(platform_child &child) {
  char buffer[4096];
  DWORD there = 0;
  DWORD got = 0;
  while (PeekNamedPipe(as_handle(child.output), nullptr, 0, nullptr, &there, nullptr) &&
         there > 0 &&
         ReadFile(as_handle(child.output), buffer, std::min<DWORD>(there, sizeof buffer), &got,
                  nullptr) &&
         got > 0)
    child.printed.append(buffer, got);
}

} // namespace

start_result platform_start_program(const platform_start &start, std::string &given_output,
                                    platform_child &child) {
  // The conversion starts in the input's folder, which its name is taken from; that folder held
  // meanwhile. The output's folder, held by the batch, is named in full unless it is the same.
  const bool same_folder = start.output_folder->id[0] == start.folder->id[0] &&
                           start.output_folder->id[1] == start.folder->id[1];
  const std::wstring folder = full_path(wide_name(start.folder->path.c_str()));
  given_output = same_folder
                     ? start.output
                     : narrow_name(full_path(wide_name(start.output_folder->path.c_str()))) + "\\" +
                           start.output;
  // Its links were judged by the walk; the name given on the command line may be one.
  const HANDLE held = hold_folder(folder, true);
  if (held == INVALID_HANDLE_VALUE)
    return start_result::failed;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 1 << 20)) {
    CloseHandle(held);
    return start_result::failed;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line;
  for (const std::string &arg : {start.program, start.input, given_output})
    append_argument(line, wide_name(arg.c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  const bool ok = CreateProcessW(wide_name(start.program.c_str()).c_str(), line.data(), nullptr,
                                 nullptr, TRUE, 0, nullptr, folder.c_str(), &startup, &started);
  const DWORD error = GetLastError();
  CloseHandle(write_end);
  CloseHandle(held);
  if (!ok) {
    CloseHandle(read_end);
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_NO_SYSTEM_RESOURCES
               ? start_result::no_processes
               : start_result::failed;
  }
  if (const HANDLE job = children_job())
    AssignProcessToJobObject(job, started.hProcess);
  CloseHandle(started.hThread);
  child.process = reinterpret_cast<std::intptr_t>(started.hProcess);
  child.output = reinterpret_cast<std::intptr_t>(read_end);
  return start_result::started;
}

void platform_allow_waiting_for_children() {}

platform_child::~platform_child() {
  if (output != -1)
    CloseHandle(as_handle(output));
  if (process != -1)
    CloseHandle(as_handle(process));
}

std::size_t platform_wait_child(const std::vector<platform_child *> &children,
                                platform_child_end &end) {
  std::vector<HANDLE> processes;
  for (const platform_child *c : children)
    processes.push_back(as_handle(c->process));
  // What each prints is taken as it comes, so that a pipe never fills while its program waits.
  DWORD which = WAIT_TIMEOUT;
  while ((which = WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(),
                                         FALSE, 20)) == WAIT_TIMEOUT)
    for (platform_child *c : children)
      read_what_is_there(*c);
  const std::size_t i = which - WAIT_OBJECT_0;
  if (which == WAIT_FAILED || i >= children.size())
    return children.size();
  // An exit code past 255 is how Windows says what ended a program (0xC0000005, an access
  // violation; 0xC000013A, Ctrl-C).
  DWORD code = 0;
  const bool known = GetExitCodeProcess(processes[i], &code);
  // Ctrl-C comes to every program on the console, each on a thread of its own, in no order: a
  // conversion it ended is told once this program has taken the request too, which is a moment
  // away, so that it is counted as stopped rather than as ended by something else.
  const bool by_ctrl_c = known && code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
  for (int moment = 0; by_ctrl_c && stop_requests && stop_requested == 0 && moment < 500; ++moment)
    Sleep(10);
  end.status = known && code <= 255 ? static_cast<int>(code) : -1;
  end.ended_by.clear();
  if (known && code > 255) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    end.ended_by = std::string("exit code ") + hex;
  }
  end.printed = std::move(children[i]->printed);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(as_handle(children[i]->output), buffer, sizeof buffer, &got, nullptr) && got > 0)
    end.printed.append(buffer, got);
  return i;
}

// Ctrl-C, Ctrl-Break and a closed console reach every program on the console by themselves.
void platform_end_children() {}

void platform_catch_stop_requests() {
  stop_requests = true;
}

bool platform_stop_requested() {
  return stop_requested != 0;
}

void platform_end_by_stop_request() {
  std::fflush(stdout);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// SPDX-License-Identifier: MIT
// The operating-system calls on Windows. Names are UTF-8 inside the programs, made from the wide
// command line, and become wide names again to be opened; a long one takes the \\?\ form, so
// that MAX_PATH does not apply.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <vector>
#include <windows.h>

namespace {

void (*interrupt_action)() = nullptr;
CRITICAL_SECTION holding;
bool holding_made = false;

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// UTF-8 and wide text, both ways.
std::wstring wide_text(const char *text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
  if (length > 1)
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  return wide;
}

std::string narrow_name(const std::wstring &wide) {
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string name(length > 0 ? length - 1 : 0, '\0');
  if (length > 1)
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, name.data(), length, nullptr, nullptr);
  return name;
}

std::wstring wide_name(const char *name) {
  std::wstring wide = wide_text(name);
  if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0)
    return wide;
  const DWORD full_length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  std::vector<wchar_t> full(full_length + 1);
  if (full_length == 0 ||
      GetFullPathNameW(wide.c_str(), full_length + 1, full.data(), nullptr) == 0)
    return wide;
  std::wstring path(full.data());
  if (path.rfind(L"\\\\", 0) == 0) // \\server\share\...
    return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

bool file_id(HANDLE h, std::uint64_t id[2]) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info))
    return false;
  id[0] = info.dwVolumeSerialNumber;
  id[1] = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

// Ctrl-C, Ctrl-Break and a closed console come on a thread of their own. An interruption that
// comes while the output is being created waits until it is armed.
BOOL WINAPI on_console_event(DWORD) {
  EnterCriticalSection(&holding);
  interrupt_action();
  ExitProcess(STATUS_CONTROL_C_EXIT); // how Windows ends a program on Ctrl-C
}

} // namespace

bool platform_open_input(const std::string &name, platform_input &in) {
  // A folder does not open this way, so it is refused as no input.
  HANDLE h = CreateFileW(wide_name(name.c_str()).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  in.handle = reinterpret_cast<std::intptr_t>(h);
  in.regular = GetFileType(h) == FILE_TYPE_DISK;
  LARGE_INTEGER size{};
  in.size = in.regular && GetFileSizeEx(h, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  if (!file_id(h, in.id))
    in.id[0] = in.id[1] = 0;
  return true;
}

void platform_close_input(platform_input &in) {
  if (in.handle != -1)
    CloseHandle(as_handle(in.handle));
  in.handle = -1;
}

std::int64_t platform_input_length(const platform_input &in) {
  return in.regular ? static_cast<std::int64_t>(in.size) : -1;
}

std::int64_t platform_read(std::intptr_t handle, unsigned char *buffer, std::size_t size) {
  DWORD got = 0;
  if (ReadFile(as_handle(handle), buffer, static_cast<DWORD>(size), &got, nullptr))
    return got;
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1; // a pipe whose writer is done
}

std::int64_t platform_skip(std::intptr_t handle, std::uint64_t n) {
  const HANDLE h = as_handle(handle);
  LARGE_INTEGER here{};
  LARGE_INTEGER size{};
  const LARGE_INTEGER none{};
  if (GetFileType(h) != FILE_TYPE_DISK || !SetFilePointerEx(h, none, &here, FILE_CURRENT) ||
      !GetFileSizeEx(h, &size))
    return -1;
  const std::int64_t room = size.QuadPart > here.QuadPart ? size.QuadPart - here.QuadPart : 0;
  LARGE_INTEGER to{};
  to.QuadPart = here.QuadPart + static_cast<std::int64_t>(std::min<std::uint64_t>(n, room));
  // Should the position be lost, the next read fails rather than reading the wrong bytes.
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) ? to.QuadPart - here.QuadPart : 0;
}

bool platform_same_file(const std::string &name, const platform_input &in) {
  HANDLE h = CreateFileW(wide_name(name.c_str()).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  std::uint64_t id[2];
  const bool same = file_id(h, id) && id[0] == in.id[0] && id[1] == in.id[1] && in.regular;
  CloseHandle(h);
  return same;
}

namespace {

// A file that starts as a WAV does: RIFF, a size, WAVE. One that cannot be read cannot tell.
bool holds_wav(HANDLE h) {
  unsigned char head[12];
  DWORD got = 0;
  return ReadFile(h, head, sizeof head, &got, nullptr) && got == sizeof head &&
         std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0;
}

} // namespace

output_opening platform_create_output(const char *name, const platform_input &in,
                                      const output_rules &rules, platform_output &out) {
  // Not shared for writing: that is the lock against another run, held until the handle closes.
  // Opened for reading too when what it holds is to be looked at, where the user may read it.
  const std::wstring wide = wide_name(name);
  const DWORD disposition = rules.only_new ? CREATE_NEW : OPEN_ALWAYS;
  const auto open_with = [&](DWORD access) {
    return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  // With the right to delete it through this handle, which a failed run uses: removal by name
  // could be led into another folder by a junction put in place of one on the way meanwhile.
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD accesses[] = {GENERIC_READ | GENERIC_WRITE | DELETE, GENERIC_WRITE | DELETE,
                            GENERIC_WRITE};
  for (const DWORD access : accesses) {
    if ((access & GENERIC_READ) != 0 && !rules.keep_wav)
      continue;
    h = open_with(access);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
      break;
  }
  if (h == INVALID_HANDLE_VALUE)
    return rules.only_new && GetLastError() == ERROR_FILE_EXISTS ? output_opening::taken
                                                                 : output_opening::refused;
  const bool regular = GetFileType(h) == FILE_TYPE_DISK;
  // Compared once more, opened: the name may lead to the input by now. Records and messages in
  // one file would overwrite each other.
  std::uint64_t id[2] = {};
  std::uint64_t std_out[2] = {};
  const bool known = regular && file_id(h, id);
  const HANDLE messages = GetStdHandle(STD_OUTPUT_HANDLE);
  output_opening result = output_opening::created;
  if (known && in.regular && id[0] == in.id[0] && id[1] == in.id[1])
    result = output_opening::input;
  else if (known && messages != nullptr && messages != INVALID_HANDLE_VALUE &&
           GetFileType(messages) == FILE_TYPE_DISK && file_id(messages, std_out) &&
           id[0] == std_out[0] && id[1] == std_out[1])
    result = output_opening::refused;
  else if (rules.keep_wav && regular && holds_wav(h))
    result = output_opening::refused;
  LARGE_INTEGER start{};
  if (result == output_opening::created && regular &&
      (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)))
    result = output_opening::refused;
  if (result != output_opening::created) {
    CloseHandle(h);
    return result;
  }
  out.handle = reinterpret_cast<std::intptr_t>(h);
  out.regular = regular;
  return result;
}

std::FILE *platform_output_stream(const platform_output &out, bool &out_of_memory) {
  out_of_memory = false;
  HANDLE copy = nullptr;
  const HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, as_handle(out.handle), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(copy), _O_BINARY);
  if (fd < 0) {
    CloseHandle(copy);
    return nullptr;
  }
  std::FILE *stream = _fdopen(fd, "wb");
  if (stream == nullptr) {
    out_of_memory = errno == ENOMEM;
    _close(fd);
  }
  return stream;
}

// Windows makes every output under its name at once.
bool platform_commit_output(platform_output &) {
  return true;
}

void platform_discard_output(const platform_output &out, const char *name) {
  if (!out.regular)
    return;
  LARGE_INTEGER start{};
  HANDLE h = as_handle(out.handle);
  SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  // Gone once the last handle closes.
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone))
    DeleteFileW(wide_name(name).c_str()); // opened without the right to delete
}

void platform_close_output(platform_output &out) {
  if (out.handle != -1)
    CloseHandle(as_handle(out.handle));
  out.handle = -1;
}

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

std::string platform_program_beside(const char *name) {
  std::vector<wchar_t> self(32768);
  const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  const std::wstring path(self.data(), length);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::string folder = slash == std::wstring::npos ? "." : narrow_name(path.substr(0, slash));
  return folder + "\\" + name + ".exe";
}

bool platform_start_program(const std::vector<std::string> &argv, platform_child &child) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Read only once the program has ended, so all it prints must fit.
  if (!CreatePipe(&read_end, &write_end, &inherited, 1 << 20))
    return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line;
  for (const std::string &arg : argv)
    append_argument(line, wide_name(arg.c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  const bool ok = CreateProcessW(wide_name(argv[0].c_str()).c_str(), line.data(), nullptr, nullptr,
                                 TRUE, 0, nullptr, nullptr, &startup, &started);
  CloseHandle(write_end);
  if (!ok) {
    CloseHandle(read_end);
    return false;
  }
  CloseHandle(started.hThread);
  child.process = reinterpret_cast<std::intptr_t>(started.hProcess);
  child.output = reinterpret_cast<std::intptr_t>(read_end);
  return true;
}

std::size_t platform_wait_child(std::vector<platform_child> &children, int &status,
                                std::string &printed) {
  std::vector<HANDLE> processes;
  for (const platform_child &c : children)
    processes.push_back(as_handle(c.process));
  const DWORD which = WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(),
                                             FALSE, INFINITE);
  const std::size_t i = which - WAIT_OBJECT_0;
  if (which == WAIT_FAILED || i >= children.size())
    return children.size();
  DWORD code = 0;
  status = GetExitCodeProcess(processes[i], &code) && code <= 255 ? static_cast<int>(code) : -1;
  printed.clear();
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(as_handle(children[i].output), buffer, sizeof buffer, &got, nullptr) && got > 0)
    printed.append(buffer, got);
  CloseHandle(as_handle(children[i].output));
  CloseHandle(processes[i]);
  return i;
}

// Ctrl-C, Ctrl-Break and a closed console reach every program on the console by themselves.
void platform_end_children() {}

bool platform_names_fold_case() {
  return true;
}

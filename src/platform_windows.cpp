// SPDX-License-Identifier: MIT
// The operating-system calls on Windows. Names are UTF-8 inside the programs, made from the wide
// command line, and become wide names again to be opened; a long one takes the \\?\ form, so
// that MAX_PATH does not apply.
#include "platform.h"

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
  if (path.rfind(L"\\\\.\\", 0) == 0) // a device: ...\NUL.gsm is \\.\NUL
    return path;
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

// `name` opened for nothing but looking at it: a file, a folder, or a device (NUL, CON), which has
// no attributes to read; the link itself when `flags` hold FILE_FLAG_OPEN_REPARSE_POINT.
HANDLE open_to_look(const std::wstring &name, DWORD flags = 0) {
  return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// Whether Ctrl-C and Ctrl-Break are requests to stop, and whether one has come.
bool stop_requests = false;
volatile LONG stop_requested = 0;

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
  // A pipe whose writer is done: it closed its end, or, as a server, disconnected.
  const DWORD error = GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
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
  const HANDLE h = open_to_look(wide_name(name.c_str()));
  if (h == INVALID_HANDLE_VALUE)
    return false;
  std::uint64_t id[2];
  const bool same = file_id(h, id) && id[0] == in.id[0] && id[1] == in.id[1] && in.regular;
  CloseHandle(h);
  return same;
}

// Where an output's name leads: the name itself (Windows follows its own links), and the hidden
// file beside it that a new output is written into.
struct platform_output_place {
  std::wstring name;
  std::wstring hidden;
};

namespace {

bool facts_of(HANDLE h, platform_file_facts &facts) {
  const DWORD type = GetFileType(h);
  facts.regular = type == FILE_TYPE_DISK;
  facts.device = type == FILE_TYPE_CHAR;
  BY_HANDLE_FILE_INFORMATION info;
  facts.identified = facts.regular && GetFileInformationByHandle(h, &info);
  if (facts.identified) {
    facts.id[0] = info.dwVolumeSerialNumber;
    facts.id[1] = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    facts.links = info.nNumberOfLinks;
  }
  return type != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// ".BASE.XXXXXXXXXXXX" beside `name`, with twelve hex digits no other run can guess in time to
// take them first (CREATE_NEW refuses a name that exists anyway).
std::wstring hidden_beside(const std::wstring &name) {
  const std::size_t cut = name.find_last_of(L"\\/:");
  const std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
  LARGE_INTEGER tick{};
  QueryPerformanceCounter(&tick);
  const std::uint64_t mixed = static_cast<std::uint64_t>(tick.QuadPart) ^
                              (std::uint64_t{GetCurrentProcessId()} << 24) ^
                              (GetTickCount64() << 40);
  wchar_t digits[13];
  for (int i = 0; i < 12; ++i)
    digits[i] = L"0123456789abcdef"[(mixed >> (4 * i)) & 0xF];
  digits[12] = L'\0';
  return name.substr(0, start) + L"." + name.substr(start, 200) + L"." + digits;
}

// The system's own form of a name, which renaming through a handle takes: \??\ and the full path.
std::wstring system_path(const std::wstring &name) {
  const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::vector<wchar_t> full(length + 1);
  if (length == 0 || GetFullPathNameW(name.c_str(), length + 1, full.data(), nullptr) == 0)
    return L"";
  const std::wstring path(full.data());
  if (path.rfind(L"\\\\?\\", 0) == 0)
    return L"\\??\\" + path.substr(4);
  if (path.rfind(L"\\\\", 0) == 0) // \\server\share\...
    return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

// Renames the new file to the output's name through its own handle, or by name where the system
// cannot (the handle is shared for deleting, so that the name may move while it is open).
bool rename_new_file(HANDLE h, const platform_output_place &p, bool replace) {
  const std::wstring target = system_path(p.name);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), info->FileNameLength);
  if (!target.empty() &&
      SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
    return true;
  return MoveFileExW(p.hidden.c_str(), p.name.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0) !=
         0;
}

// Removes a file through its handle when it was opened with the right to, else by its name.
void delete_file(HANDLE h, const std::wstring &name) {
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone))
    DeleteFileW(name.c_str());
}

// Whether `name` leads to anything, looked at as open_to_look does.
output_look look_at(const std::wstring &name, DWORD flags) {
  const HANDLE h = open_to_look(name, flags);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return output_look::present;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND ? output_look::absent : output_look::refused;
}

} // namespace

bool platform_find_output(const char *name, platform_output &out) {
  out.place = new platform_output_place{wide_name(name), L""};
  return true;
}

bool platform_name_exists(const platform_output &out) {
  return look_at(out.place->name, FILE_FLAG_OPEN_REPARSE_POINT) != output_look::absent;
}

output_look platform_look_at_output(const platform_output &out) {
  return look_at(out.place->name, 0);
}

bool platform_open_earlier(platform_output &out, bool readable) {
  // Not shared for writing: that is the lock against another run, held until the handle closes.
  // With the right to delete it through this handle, which a failed run written in place uses:
  // removal by name could be led into another folder by a junction put on the way meanwhile.
  // Where it is to be looked inside, it must be readable: one that cannot be read might hold
  // anything.
  const DWORD accesses[] = {GENERIC_READ | GENERIC_WRITE | DELETE, GENERIC_READ | GENERIC_WRITE,
                            GENERIC_WRITE | DELETE, GENERIC_WRITE};
  for (const DWORD access : accesses) {
    if (((access & GENERIC_READ) != 0) != readable)
      continue;
    const HANDLE h =
        CreateFileW(out.place->name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.earlier = reinterpret_cast<std::intptr_t>(h);
      return true;
    }
    if (GetLastError() != ERROR_ACCESS_DENIED)
      break;
  }
  return false;
}

bool platform_facts(std::intptr_t handle, platform_file_facts &facts) {
  return facts_of(as_handle(handle), facts);
}

bool platform_stdout_facts(platform_file_facts &facts) {
  const HANDLE messages = GetStdHandle(STD_OUTPUT_HANDLE);
  return messages != nullptr && messages != INVALID_HANDLE_VALUE && facts_of(messages, facts);
}

bool platform_lock_earlier(platform_output &) {
  return true; // opened so that no other run can open it for writing
}

bool platform_still_named(const platform_output &out, std::intptr_t file) {
  const HANDLE h = open_to_look(out.place->name);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  platform_file_facts named;
  platform_file_facts earlier;
  const bool same = facts_of(h, named) && facts_of(as_handle(file), earlier) && named.identified &&
                    earlier.identified && named.id[0] == earlier.id[0] &&
                    named.id[1] == earlier.id[1];
  CloseHandle(h);
  return same;
}

bool platform_earlier_holds_wav(const platform_output &out) {
  unsigned char head[12];
  DWORD got = 0;
  // What cannot be read might be a WAV (another program may hold its start locked); what is
  // shorter than its start cannot.
  if (!ReadFile(as_handle(out.earlier), head, sizeof head, &got, nullptr))
    return true;
  return got == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
         std::memcmp(head + 8, "WAVE", 4) == 0;
}

// A file's access is its folder's to give (inherited), so `form` has nothing to add here.
new_file_made platform_make_new_file(platform_output &out, const new_file_form &) {
  platform_output_place &p = *out.place;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 8 && error == ERROR_FILE_EXISTS; ++attempt) {
    p.hidden = hidden_beside(p.name);
    const HANDLE h = CreateFileW(p.hidden.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.handle = reinterpret_cast<std::intptr_t>(h);
      out.state = out.earlier != -1 ? output_state::replacing : output_state::fresh;
      return new_file_made::made;
    }
    error = GetLastError();
  }
  p.hidden.clear();
  return error == ERROR_ACCESS_DENIED ? new_file_made::not_allowed : new_file_made::failed;
}

std::int64_t platform_user() {
  return -1;
}

bool platform_may_give_files() {
  return false;
}

bool platform_empty(std::intptr_t handle) {
  const LARGE_INTEGER start{};
  return SetFilePointerEx(as_handle(handle), start, nullptr, FILE_BEGIN) &&
         SetEndOfFile(as_handle(handle));
}

bool platform_commit_output(platform_output &out) {
  const output_state state = out.state;
  platform_output_place &p = *out.place;
  const HANDLE h = as_handle(out.handle);
  // No longer hidden once it has the name, unless the earlier file it replaces was: that file's
  // attributes are what its user chose for it.
  FILE_BASIC_INFO basic{};
  FILE_BASIC_INFO earlier{};
  const DWORD chosen = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  bool named =
      state != output_state::replacing ||
      GetFileInformationByHandleEx(as_handle(out.earlier), FileBasicInfo, &earlier, sizeof earlier);
  basic.FileAttributes = (earlier.FileAttributes & chosen) != 0 ? earlier.FileAttributes & chosen
                                                                : FILE_ATTRIBUTE_NORMAL;
  named = named && SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  if (state == output_state::replacing) {
    // An open file cannot be replaced, so the lock ends just before; only while the name still
    // leads to the earlier file.
    named = named && platform_still_named(out, out.earlier);
    CloseHandle(as_handle(out.earlier));
    out.earlier = -1;
  }
  named = named && rename_new_file(h, p, state == output_state::replacing);
  if (!named)
    delete_file(h, p.hidden);
  p.hidden.clear();
  return named;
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

void platform_discard_output(const platform_output &out) {
  const platform_output_place *p = out.place;
  const HANDLE h = as_handle(out.handle);
  if (p == nullptr)
    return;
  if (out.state == output_state::fresh || out.state == output_state::replacing) {
    delete_file(h, p->hidden); // the earlier file stays as it was
    return;
  }
  platform_file_facts facts;
  if (out.state != output_state::in_place || !facts_of(h, facts) || !facts.regular)
    return;
  platform_empty(out.handle); // no other link to it keeps records
  delete_file(h, p->name);    // gone once the last handle closes
}

void platform_close_output(platform_output &out) {
  if (out.handle != -1)
    CloseHandle(as_handle(out.handle));
  if (out.earlier != -1)
    CloseHandle(as_handle(out.earlier));
  delete out.place;
  out = platform_output{};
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

namespace {

// `path` in full, from the root of its drive or share.
std::wstring full_path(const std::wstring &path) {
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::vector<wchar_t> full(length + 1);
  if (length == 0 || GetFullPathNameW(path.c_str(), length + 1, full.data(), nullptr) == 0)
    return path;
  return full.data();
}

// The folder `path` held open so that it can be neither moved nor removed, and only while it is
// a folder (and, unless `follow`, no link): INVALID_HANDLE_VALUE otherwise.
HANDLE hold_folder(const std::wstring &path, bool follow) {
  const HANDLE h = CreateFileW(
      path.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (h != INVALID_HANDLE_VALUE &&
      (!GetFileInformationByHandle(h, &info) ||
       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
       (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0))) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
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

std::size_t platform_wait_child(std::vector<platform_child> &children, platform_child_end &end) {
  std::vector<HANDLE> processes;
  for (const platform_child &c : children)
    processes.push_back(as_handle(c.process));
  // What each prints is taken as it comes, so that a pipe never fills while its program waits.
  DWORD which = WAIT_TIMEOUT;
  while ((which = WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(),
                                         FALSE, 20)) == WAIT_TIMEOUT)
    for (platform_child &c : children)
      read_what_is_there(c);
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
  end.printed = std::move(children[i].printed);
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(as_handle(children[i].output), buffer, sizeof buffer, &got, nullptr) && got > 0)
    end.printed.append(buffer, got);
  CloseHandle(as_handle(children[i].output));
  CloseHandle(processes[i]);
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

namespace {

// What the entry `found` of a folder is; its link, when it is one, looked through by opening it
// for nothing but looking.
void look_through(const std::wstring &path, const WIN32_FIND_DATAW &found, platform_entry &entry) {
  entry.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  entry.own_link = entry.link;
  const HANDLE h = open_to_look(path);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A name that this user may not even open to look at is what its folder says it is, a file
    // or a folder, which its conversion or the walk then finds it cannot read.
    if (error == ERROR_ACCESS_DENIED && !entry.link) {
      entry.kind = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? entry_kind::folder
                                                                            : entry_kind::file;
      entry.size = (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
      entry.modified[0] = found.ftLastWriteTime.dwHighDateTime;
      entry.modified[1] = found.ftLastWriteTime.dwLowDateTime;
      return;
    }
    entry.kind = error == ERROR_CANT_RESOLVE_FILENAME ? entry_kind::loop : entry_kind::nowhere;
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD type = GetFileType(h);
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
    entry.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? entry_kind::folder
                                                                         : entry_kind::file;
    entry.id[0] = info.dwVolumeSerialNumber;
    entry.id[1] = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    entry.links = entry.link ? 1 : info.nNumberOfLinks;
    entry.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    entry.modified[0] = info.ftLastWriteTime.dwHighDateTime;
    entry.modified[1] = info.ftLastWriteTime.dwLowDateTime;
  } else {
    entry.kind = type == FILE_TYPE_CHAR ? entry_kind::device : entry_kind::other;
  }
  CloseHandle(h);
}

} // namespace

bool platform_look_at_place(const std::string &name, platform_entry &entry) {
  entry.name = name;
  WIN32_FIND_DATAW found{};
  const std::wstring path = wide_name(name.c_str());
  found.dwFileAttributes = GetFileAttributesW(path.c_str());
  if (found.dwFileAttributes == INVALID_FILE_ATTRIBUTES)
    return false;
  look_through(path, found, entry);
  return true;
}

// Windows follows its own links for every program alike.
std::string platform_resolved_name(const std::string &name) {
  return name;
}

bool platform_open_folder(const platform_folder *parent, const std::string &name,
                          platform_folder &folder) {
  folder.path = parent != nullptr ? parent->path + "\\" + name : name;
  const std::wstring path = wide_name(folder.path.c_str());
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Inside a walk, never through a link.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (parent != nullptr && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0))
    return false;
  const HANDLE h = open_to_look(path);
  const bool known = h != INVALID_HANDLE_VALUE && file_id(h, folder.id);
  if (h != INVALID_HANDLE_VALUE)
    CloseHandle(h);
  return known;
}

bool platform_look_in_folder(const platform_folder &folder, const std::string &name,
                             platform_entry &entry) {
  entry.name = name;
  const std::wstring path = wide_name((folder.path + "\\" + name).c_str());
  WIN32_FIND_DATAW found{};
  found.dwFileAttributes = GetFileAttributesW(path.c_str());
  if (found.dwFileAttributes == INVALID_FILE_ATTRIBUTES)
    return false;
  look_through(path, found, entry);
  return true;
}

folder_made platform_make_folder(const platform_folder &parent, const std::string &name,
                                 platform_folder &folder, bool &created) {
  folder.path = parent.path + "\\" + name;
  const std::wstring path = wide_name(folder.path.c_str());
  created = CreateDirectoryW(path.c_str(), nullptr);
  if (!created && GetLastError() != ERROR_ALREADY_EXISTS)
    return folder_made::failed;
  const HANDLE h = hold_folder(path, false);
  if (h == INVALID_HANDLE_VALUE)
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? folder_made::failed
                                                                       : folder_made::in_the_way;
  folder.handle = reinterpret_cast<std::intptr_t>(h);
  return file_id(h, folder.id) ? folder_made::made : folder_made::failed;
}

// A link to a folder is a reparse point, which is left alone.
void platform_remove_empty_folder(const platform_folder &parent, const std::string &name) {
  const std::wstring path = wide_name((parent.path + "\\" + name).c_str());
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    RemoveDirectoryW(path.c_str());
}

bool platform_read_folder(const platform_folder &folder, std::vector<platform_entry> &entries) {
  const std::wstring path = wide_name(folder.path.c_str());
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return false;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..")
      continue;
    platform_entry entry;
    entry.name = narrow_name(name);
    look_through(path + L"\\" + name, found, entry);
    entries.push_back(entry);
  } while (FindNextFileW(search, &found));
  const bool whole = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return whole;
}

void platform_close_folder(platform_folder &folder) {
  if (folder.handle != -1)
    CloseHandle(as_handle(folder.handle));
  folder.handle = -1;
}

char platform_folder_separator() {
  return '\\';
}

bool platform_names_fold_case() {
  return true;
}

platform_name_facts platform_look_at_name(const std::string &name) {
  platform_name_facts facts;
  const std::wstring wide = wide_name(name.c_str());
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  facts.there = attributes != INVALID_FILE_ATTRIBUTES;
  if (!facts.there)
    return facts;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.file = !folder;
  // Opened only to be asked, for the rights asked; nothing is read or written but the start.
  const auto may = [&](DWORD access) {
    HANDLE h =
        CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      CloseHandle(h);
    return h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED;
  };
  facts.may_read = may(folder ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : GENERIC_READ);
  facts.may_write = folder ? may(FILE_ADD_FILE)
                           : (attributes & FILE_ATTRIBUTE_READONLY) == 0 && may(GENERIC_WRITE);
  HANDLE h = folder ? INVALID_HANDLE_VALUE
                    : CreateFileW(wide.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return facts;
  facts.file = GetFileType(h) == FILE_TYPE_DISK;
  DWORD got = 0;
  if (facts.file && ReadFile(h, facts.start, sizeof facts.start, &got, nullptr))
    facts.start_size = got;
  CloseHandle(h);
  return facts;
}

bool platform_shell_is_cmd() {
  return true;
}

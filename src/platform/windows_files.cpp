// SPDX-License-Identifier: MIT
// Files on Windows: the input, and the primitives of an output.
#include "platform/files.h"

#include "platform/hidden_names.h"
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

// A hidden name beside `name`, from the time and the process (CREATE_NEW refuses a name that
// exists anyway).
std::wstring hidden_beside(const std::wstring &name) {
  const std::size_t cut = name.find_last_of(L"\\/:");
  const std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
  LARGE_INTEGER tick{};
  QueryPerformanceCounter(&tick);
  const std::uint64_t mixed = static_cast<std::uint64_t>(tick.QuadPart) ^
                              (std::uint64_t{GetCurrentProcessId()} << 24) ^
                              (GetTickCount64() << 40);
  return name.substr(0, start) +
         wide_text(hidden_name(narrow_name(name.substr(start)), mixed).c_str());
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

// Whether `name` leads to anything, looked at as open_to_look does, and what it is.
output_look look_at(const std::wstring &name, DWORD flags, platform_file_facts &facts) {
  const HANDLE h = open_to_look(name, flags);
  if (h != INVALID_HANDLE_VALUE) {
    facts_of(h, facts); // a device may tell nothing, and is there all the same
    CloseHandle(h);
    return output_look::present;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND ? output_look::absent : output_look::refused;
}

} // namespace

bool platform_find_output(const char *name, platform_output &out) {
  out.place.reset(new platform_output_place{wide_name(name), L""});
  return true;
}

bool platform_name_exists(const platform_output &out) {
  platform_file_facts facts;
  return look_at(out.place->name, FILE_FLAG_OPEN_REPARSE_POINT, facts) != output_look::absent;
}

// A folder's access is its own to give, inherited: no folder facts for the rules to weigh.
output_look platform_look_at_output(const platform_output &out, platform_file_facts &named,
                                    platform_folder_facts &) {
  return look_at(out.place->name, 0, named);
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

std::int64_t platform_read_at(std::intptr_t handle, std::uint64_t offset, unsigned char *buffer,
                              std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 30));
  if (!ReadFile(as_handle(handle), buffer, asked, &got, &at))
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

// A file's access is its folder's to give (inherited), so `form` has nothing to add here.
new_file_made platform_make_new_file(platform_output &out, const new_file_form &) {
  platform_output_place &p = *out.place;
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < hidden_name_attempts && error == ERROR_FILE_EXISTS; ++attempt) {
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

void platform_remove_new_file(const platform_output &out) {
  delete_file(as_handle(out.handle), out.place->hidden); // the earlier file stays as it was
}

// Through the output's own handle: gone once the last handle closes.
void platform_remove_output_name(const platform_output &out) {
  delete_file(as_handle(out.handle), out.place->name);
}

void platform_close(std::intptr_t handle) {
  CloseHandle(as_handle(handle));
}

void platform_place_release::operator()(platform_output_place *place) const {
  delete place;
}

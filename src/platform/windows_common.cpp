// SPDX-License-Identifier: MIT
// What every part of the Windows platform uses: names in UTF-8 and wide, and files' identities.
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
HANDLE open_to_look(const std::wstring &name, DWORD flags) {
  return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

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

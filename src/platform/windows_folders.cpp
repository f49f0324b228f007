// SPDX-License-Identifier: MIT
// Folders on Windows, as the batch walks them, and what its advice asks of a name.
#include "platform/folders.h"

#include "platform/files.h"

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

namespace {

// What the entry `found` of a folder is; its link, when it is one, looked through by opening it
// for nothing but looking.
void look_through(const std::wstring &path, const WIN32_FIND_DATAW &found, platform_entry &entry) {
  // Taken from the folder's own record of the entry, since the handle opened below follows a link
  // and so reports what the link leads to.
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
      // The two 32-bit halves make one size: a high half of 1 and a low half of 5 give 4294967301.
      // No identity is filled in on this path, as there is no handle to ask.
      entry.size = (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
      entry.modified[0] = found.ftLastWriteTime.dwHighDateTime;
      entry.modified[1] = found.ftLastWriteTime.dwLowDateTime;
      return;
    }
    // Links that lead round in a circle are told apart from every other failure to open, among
    // them a link whose target is gone or may not be opened.
    entry.kind = error == ERROR_CANT_RESOLVE_FILENAME ? entry_kind::loop : entry_kind::nowhere;
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD type = GetFileType(h);
  // A disk handle whose information cannot be read falls to the last branch and is reported as
  // other.
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
    entry.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? entry_kind::folder
                                                                         : entry_kind::file;
    // For a link this is the target's identity, so a folder reached by its own name and through a
    // link gives the same pair.
    entry.id[0] = info.dwVolumeSerialNumber;
    entry.id[1] = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    // The count read here belongs to the target, so a link is given 1 rather than the number of
    // names its target has.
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
  // Only the attributes are filled in, and for a link they are the link's own. Should the open in
  // look_through be denied, the size and time it copies from here are therefore zero.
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
  // With no parent the name is used as given; inside a walk, parent in and name a give in\a.
  folder.path = parent != nullptr ? parent->path + "\\" + name : name;
  const std::wstring path = wide_name(folder.path.c_str());
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Inside a walk, never through a link.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (parent != nullptr && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0))
    return false;
  // Opened just long enough to read the identity: folder.handle is not set, so unlike
  // platform_make_folder this does not hold the folder in place.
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
  // A name already taken is no failure yet, since it may be a folder to use; created stays false,
  // which tells the caller that the folder was there before.
  if (!created && GetLastError() != ERROR_ALREADY_EXISTS)
    return folder_made::failed;
  // The name may belong to a file or a link, which hold_folder refuses. If something still has the
  // name after that refusal it is in the way; if nothing has, making the folder failed.
  const HANDLE h = hold_folder(path, false);
  if (h == INVALID_HANDLE_VALUE)
    return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES ? folder_made::failed
                                                                       : folder_made::in_the_way;
  // Stored before the identity is asked for, so that platform_close_folder can release the handle
  // even when the result is failed.
  folder.handle = reinterpret_cast<std::intptr_t>(h);
  return file_id(h, folder.id) ? folder_made::made : folder_made::failed;
}

// A link to a folder is a reparse point, which is left alone.
void platform_remove_empty_folder(const platform_folder &parent, const std::string &name) {
  const std::wstring path = wide_name((parent.path + "\\" + name).c_str());
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // RemoveDirectoryW itself refuses a folder that still holds anything, so the result needs no
  // look and such a folder stays.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    RemoveDirectoryW(path.c_str());
}

bool platform_read_folder(const platform_folder &folder, std::vector<platform_entry> &entries) {
  const std::wstring path = wide_name(folder.path.c_str());
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return false;
  // The search has already delivered its first entry, so the body runs before the next is asked
  // for. The continue below goes to the loop's condition, and so still moves on.
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..")
      continue;
    platform_entry entry;
    entry.name = narrow_name(name);
    look_through(path + L"\\" + name, found, entry);
    entries.push_back(entry);
  } while (FindNextFileW(search, &found));
  // Read before FindClose, which could change the last error. Any other error means the listing
  // broke off: the result is false, though the entries found so far stay in the vector.
  const bool whole = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return whole;
}

void platform_close_folder(platform_folder &folder) {
  if (folder.handle != -1)
    CloseHandle(as_handle(folder.handle));
  // With -1 back in place, a second call closes nothing.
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
    // Only a denial of access counts as no; a file that another program has open without sharing
    // fails differently and still counts as allowed.
    return h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED;
  };
  facts.may_read = may(folder ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : GENERIC_READ);
  // The read-only attribute keeps a file from being written but does not stop files being added to
  // a folder, so it is weighed for files alone.
  facts.may_write = folder ? may(FILE_ADD_FILE)
                           : (attributes & FILE_ATTRIBUTE_READONLY) == 0 && may(GENERIC_WRITE);
  HANDLE h = folder ? INVALID_HANDLE_VALUE
                    : CreateFileW(wide.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return facts;
  // Corrects the first answer, which came from attributes alone: a name that opens as a device or
  // a pipe is no file, and nothing is read from it.
  facts.file = GetFileType(h) == FILE_TYPE_DISK;
  DWORD got = 0;
  // One read takes at most what start holds; a file of 3 bytes gives a start_size of 3, and a
  // failed read leaves it untouched.
  if (facts.file && ReadFile(h, facts.start, sizeof facts.start, &got, nullptr))
    facts.start_size = got;
  CloseHandle(h);
  return facts;
}

bool platform_shell_is_cmd() {
  return true;
}

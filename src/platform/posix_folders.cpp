// SPDX-License-Identifier: MIT
// Folders on Linux and other POSIX systems, as the batch walks them, and what its advice asks of
// a name.
#include "platform/folders.h"

#include "platform/files.h"

#include "platform/safe_open.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

entry_kind kind_of(mode_t mode) {
  if (S_ISREG(mode))
    return entry_kind::file;
  if (S_ISDIR(mode))
    return entry_kind::folder;
  if (S_ISFIFO(mode))
    return entry_kind::fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return entry_kind::device;
  if (S_ISSOCK(mode))
    return entry_kind::socket;
  return entry_kind::other;
}

// What `name` in `folder` is, its link looked through: nothing is opened, so no FIFO is waited on.
// `owner` is the folder's owner. False when nothing has the name.
bool look_through(int folder, const char *name, uid_t owner, platform_entry &entry) {
  struct stat st {};
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone meanwhile, or there but beyond looking at.
    entry.kind = errno == ENOENT ? entry_kind::nowhere : entry_kind::unknown;
    return entry.kind == entry_kind::unknown;
  }
  entry.link = S_ISLNK(st.st_mode);
  entry.own_link = entry.link && st.st_uid == geteuid();
  entry.links = st.st_nlink;
  entry.folder_owners = st.st_uid == owner;
  if (entry.link && fstatat(folder, name, &st, 0) != 0) {
    entry.kind = errno == ELOOP ? entry_kind::loop : entry_kind::nowhere;
    return true;
  }
  entry.kind = kind_of(st.st_mode);
  entry.id[0] = st.st_dev;
  entry.id[1] = st.st_ino;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  entry.modified[0] = st.st_mtim.tv_sec;
  entry.modified[1] = st.st_mtim.tv_nsec;
  return true;
}

// The owner of a folder that only its owner may write in; one that others may write in too is,
// for the names in it, nobody's (-1).
uid_t sole_owner(const struct stat &folder) {
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? folder.st_uid : static_cast<uid_t>(-1);
}

// The sole owner of the open folder `fd`; one that cannot be told is nobody's (-1).
uid_t owner_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? sole_owner(st) : static_cast<uid_t>(-1);
}

bool open_as_folder(int fd, platform_folder &folder) {
  struct stat st {};
  folder.handle = fd;
  if (fd < 0 || fstat(fd, &st) != 0)
    return false;
  folder.id[0] = st.st_dev;
  folder.id[1] = st.st_ino;
  return true;
}

} // namespace

bool platform_look_at_place(const std::string &name, platform_entry &entry) {
  entry.name = name;
  // The folder the name is in, for its owner.
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : name.substr(0, slash);
  struct stat st {};
  const uid_t owner = stat(folder.c_str(), &st) == 0 ? sole_owner(st) : static_cast<uid_t>(-1);
  look_through(AT_FDCWD, name.c_str(), owner, entry);
  return entry.link || entry.kind != entry_kind::nowhere;
}

bool platform_look_in_folder(const platform_folder &folder, const std::string &name,
                             platform_entry &entry) {
  entry.name = name;
  const int fd = static_cast<int>(folder.handle);
  return look_through(fd, name.c_str(), owner_of(fd), entry);
}

std::string platform_resolved_name(const std::string &name) {
  // A link planted in a shared folder is not resolved: given as named, the conversion refuses it.
  walked_name w;
  if (!walk_name(name, true, w))
    return name;
  char *resolved = realpath(name.c_str(), nullptr);
  if (resolved == nullptr)
    return name;
  std::string path = resolved;
  std::free(resolved);
  return path;
}

bool platform_open_folder(const platform_folder *parent, const std::string &name,
                          platform_folder &folder) {
  // Inside a walk a folder is opened by its parent's handle and never through a link.
  if (parent != nullptr)
    return open_as_folder(openat(static_cast<int>(parent->handle), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW),
                          folder);
  // As named, its links are followed by the shared-folder rules, as the converter follows them.
  walked_name w;
  folder.handle = -1;
  return walk_folder_name(name, w) && open_as_folder(openat(w.folder.fd, w.base.c_str(),
                                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                                (w.kernel_link ? 0 : O_NOFOLLOW)),
                                                     folder);
}

folder_made platform_make_folder(const platform_folder &parent, const std::string &name,
                                 platform_folder &folder, bool &created) {
  const int from = static_cast<int>(parent.handle);
  created = mkdirat(from, name.c_str(), 0777) == 0;
  if (!created && errno != EEXIST)
    return folder_made::failed;
  if (open_as_folder(openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                     folder))
    return folder_made::made;
  return errno == ELOOP || errno == ENOTDIR ? folder_made::in_the_way : folder_made::failed;
}

void platform_remove_empty_folder(const platform_folder &parent, const std::string &name) {
  unlinkat(static_cast<int>(parent.handle), name.c_str(), AT_REMOVEDIR);
}

bool platform_read_folder(const platform_folder &folder, std::vector<platform_entry> &entries) {
  const int fd = fcntl(static_cast<int>(folder.handle), F_DUPFD_CLOEXEC, 0);
  DIR *listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0)
      close(fd);
    return false;
  }
  const uid_t owner = owner_of(dirfd(listing));
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent *found = readdir(listing);
    if (found == nullptr) {
      whole = errno == 0;
      break;
    }
    const std::string name = found->d_name;
    if (name == "." || name == "..")
      continue;
    platform_entry entry;
    entry.name = name;
    look_through(dirfd(listing), found->d_name, owner, entry);
    entries.push_back(entry);
  }
  closedir(listing);
  return whole;
}

void platform_close_folder(platform_folder &folder) {
  if (folder.handle >= 0)
    close(static_cast<int>(folder.handle));
  folder.handle = -1;
}

char platform_folder_separator() {
  return '/';
}

bool platform_names_fold_case() {
  return false;
}

platform_name_facts platform_look_at_name(const std::string &name) {
  platform_name_facts facts;
  struct stat st {};
  facts.there = lstat(name.c_str(), &st) == 0;
  if (!facts.there)
    return facts;
  const bool folder = stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  facts.file = S_ISREG(st.st_mode);
  facts.may_read = faccessat(AT_FDCWD, name.c_str(), folder ? R_OK | X_OK : R_OK, AT_EACCESS) == 0;
  facts.may_write = faccessat(AT_FDCWD, name.c_str(), folder ? W_OK | X_OK : W_OK, AT_EACCESS) == 0;
  if (!facts.file || !facts.may_read)
    return facts;
  // Non-blocking, so that a file swapped for a FIFO meanwhile is not waited on.
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return facts;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const ssize_t got = pread(fd, facts.start, sizeof facts.start, 0);
    facts.start_size = got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  close(fd);
  return facts;
}

bool platform_shell_is_cmd() {
  return false;
}

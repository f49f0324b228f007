// SPDX-License-Identifier: MIT
// File calls on an open descriptor, shared by the POSIX and the web platform.
#include "platform/descriptor_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Takes over `fd`: it is closed here on failure and otherwise lives on as `in.handle`, so the
// caller must not close it after a false.
bool input_from_descriptor(int fd, platform_input &in) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  in.handle = fd;
  in.regular = S_ISREG(st.st_mode);
  // The mask drops execute and set-id bits: a 0750 input gives 0640.
  in.permissions = in.regular ? st.st_mode & 0666 : 0666;
  in.owner = in.regular ? std::int64_t{st.st_uid} : -1;
  in.group = in.regular ? std::int64_t{st.st_gid} : -1;
  in.size = static_cast<std::uint64_t>(st.st_size);
  // Inode numbers repeat across devices, so is_input needs both halves to match.
  in.id[0] = st.st_dev;
  in.id[1] = st.st_ino;
  return true;
}

// stat follows links, so a link counts as the file it leads to; a name that cannot be reached
// gives false.
bool platform_same_file(const std::string &name, const platform_input &in) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 && is_input(st, in);
}

std::int64_t platform_read_at(std::intptr_t handle, std::uint64_t offset, unsigned char *buffer,
                              std::size_t size) {
  for (;;) {
    const ssize_t got = pread(static_cast<int>(handle), buffer, size, static_cast<off_t>(offset));
    // Only a call interrupted by a signal is repeated; a short count is returned as it is.
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

platform_file_facts file_facts_of(const struct stat &st) {
  platform_file_facts facts;
  facts.identified = true;
  facts.id[0] = st.st_dev;
  facts.id[1] = st.st_ino;
  facts.regular = S_ISREG(st.st_mode);
  facts.device = S_ISCHR(st.st_mode);
  facts.fifo = S_ISFIFO(st.st_mode);
  facts.links = st.st_nlink;
  facts.owner = st.st_uid;
  facts.permissions = st.st_mode & 0666;
  return facts;
}

platform_folder_facts folder_facts_of(const struct stat &folder) {
  platform_folder_facts facts;
  facts.owner = folder.st_uid;
  facts.sticky = (folder.st_mode & S_ISVTX) != 0;
  // Group write alone is enough: 0775 counts, 0755 does not.
  facts.others_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

bool platform_facts(std::intptr_t handle, platform_file_facts &facts) {
  struct stat st {};
  if (fstat(static_cast<int>(handle), &st) != 0)
    return false;
  facts = file_facts_of(st);
  return true;
}

bool platform_empty(std::intptr_t handle) {
  // Only the length changes; the descriptor's position stays where it was.
  return ftruncate(static_cast<int>(handle), 0) == 0;
}

std::int64_t descriptor_skip(int fd, std::uint64_t n) {
  const off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0)
    return -1;
  const off_t end = lseek(fd, 0, SEEK_END);
  // Taking the minimum before adding keeps a huge `n` from overflowing off_t. From 100 in a
  // 150-byte file, `n` = 80 gives min(80, 50), so `to` is 150 and 50 is returned. A position
  // already past the end stays put.
  const off_t to =
      end < here ? here : here + static_cast<off_t>(std::min<std::uint64_t>(n, end - here));
  // Should the position be lost, the next read fails rather than reading the wrong bytes.
  return lseek(fd, to, SEEK_SET) == to ? to - here : 0;
}

// SPDX-License-Identifier: MIT
// Names opened safely on POSIX where other users can plant names: paths walked one part at a
// time, every link met judged by the shared-folder rules (output/planted_names.h).
#pragma once

#include <string>
#include <sys/stat.h>

// A descriptor, closed when its owner goes.
struct owned_fd {
  int fd = -1;

  owned_fd() = default;
  explicit owned_fd(int d) : fd(d) {}
  owned_fd(const owned_fd &) = delete;
  owned_fd &operator=(const owned_fd &) = delete;
  owned_fd(owned_fd &&other) noexcept : fd(other.release()) {}
  owned_fd &operator=(owned_fd &&other) noexcept;
  ~owned_fd();

  int release() {
    const int d = fd;
    fd = -1;
    return d;
  }
};

// Where a name leads: the folder that holds its last part, held open, and that part.
struct walked_name {
  owned_fd folder;
  std::string base;
  // The last part is one of the system's own links (/dev/stdin, /dev/fd/N lead to
  // /proc/self/fd/N): they name an open file, not a path, so only the kernel can follow them.
  bool kernel_link = false;
};

// Walks `name` from the working folder (or the root), following each link on the way, and the
// last part's own when `follow_last`, one part at a time. False when a folder on the way cannot
// be opened, links nest too deeply, or a link is not to be followed: in a folder that is sticky
// and writable by all, a link is followed only when it belongs to this user or the folder's owner,
// and has no other hard links (run by the batch, so in every folder).
bool walk_name(const std::string &name, bool follow_last, walked_name &w);

// As walk_name with the last part followed, for a folder: "name/", "." and ".." too.
bool walk_folder_name(const std::string &name, walked_name &w);

// Where the last part of `w` leads when it is a link, followed by the same rules: `target` names
// the link's target then, and `w`'s own part otherwise.
bool follow_last_part(const walked_name &w, walked_name &target);

// A folder of the kernel's /proc, whose links name open files and processes: no such folder is
// shared, and only the kernel follows its links.
bool is_system_folder(int folder);

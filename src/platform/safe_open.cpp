// SPDX-License-Identifier: MIT
// The path walk and the shared-folder rules on POSIX.
#include "platform/safe_open.h"

#include "output/planted_names.h"
#include "platform/descriptor_files.h"
#include "platform/files.h"
#include "platform/process.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace {

#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// As many links as the kernel follows in one name.
constexpr int max_links = 40;

// The parts of a path, with empty parts and "." left out; "." alone for a path of none.
void push_parts(std::deque<std::string> &parts, const std::string &path) {
  std::deque<std::string> more;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos)
      slash = path.size();
    const std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".")
      more.push_back(part);
    at = slash + 1;
  }
  if (more.empty())
    more.emplace_back(".");
  parts.insert(parts.begin(), more.begin(), more.end());
}

// The folder a path starts from: the root or the current folder.
owned_fd open_start(const std::string &path) {
  return owned_fd(open(!path.empty() && path[0] == '/' ? "/" : ".", folder_flags));
}

bool read_link(int folder, const std::string &name, std::string &target) {
  char text[4096];
  const ssize_t length = readlinkat(folder, name.c_str(), text, sizeof text);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
    return false;
  target.assign(text, static_cast<std::size_t>(length));
  return true;
}

// Follows the link `part` of the folder `at`, looked at as `st`: its target's parts go before the
// rest, and `at` becomes the folder they start from. False when it is not to be followed: too many
// links, or, in a shared folder, a link that neither this user nor the folder's owner made (looked
// at before it is read, so that nobody else can replace such a name in between).
bool follow_link(owned_fd &at, const std::string &part, const struct stat &st,
                 std::deque<std::string> &parts, int &links_left) {
  struct stat folder {};
  std::string target;
  // A link with other hard links is a name of someone's link that anyone may have made.
  if (--links_left < 0 || fstat(at.fd, &folder) != 0 ||
      ((shared_for_links(folder_facts_of(folder)) || platform_run_by_batch()) &&
       (!trusted_owner(folder_facts_of(folder), st.st_uid) || st.st_nlink > 1)) ||
      !read_link(at.fd, part, target))
    return false;
  if (target[0] == '/')
    at = open_start(target);
  push_parts(parts, target);
  return true;
}

// The walk itself, from the folder `at` through `parts`.
bool walk_parts(owned_fd at, std::deque<std::string> parts, bool follow_last, walked_name &w,
                int &links_left) {
  for (;;) {
    if (at.fd < 0)
      return false;
    const std::string part = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    struct stat st {};
    const bool there = fstatat(at.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && (!last || errno != ENOENT))
      return false;
    if (there && S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (!is_system_folder(at.fd)) {
        if (!follow_link(at, part, st, parts, links_left))
          return false;
        continue;
      }
      // Links in /proc are the kernel's to follow.
      if (!last) {
        at = owned_fd(openat(at.fd, part.c_str(), folder_flags & ~O_NOFOLLOW));
        continue;
      }
      w.kernel_link = true;
    }
    if (last) {
      w.folder = std::move(at);
      w.base = part;
      return true;
    }
    // Not followed if it became a link since it was looked at.
    at = owned_fd(openat(at.fd, part.c_str(), folder_flags));
  }
}

} // namespace

owned_fd &owned_fd::operator=(owned_fd &&other) noexcept {
  if (this != &other) {
    if (fd >= 0)
      close(fd);
    fd = other.release();
  }
  return *this;
}

owned_fd::~owned_fd() {
  if (fd >= 0)
    close(fd);
}

bool walk_name(const std::string &name, bool follow_last, walked_name &w) {
  // "name/", "name/." and "name/.." would have to be folders, which are neither inputs nor
  // outputs.
  const std::string last = name.substr(name.rfind('/') + 1);
  if (name.empty() || last.empty() || last == "." || last == "..")
    return false;
  std::deque<std::string> parts;
  push_parts(parts, name);
  int links_left = max_links;
  return walk_parts(open_start(name), std::move(parts), follow_last, w, links_left);
}

bool walk_folder_name(const std::string &name, walked_name &w) {
  if (name.empty())
    return false;
  std::deque<std::string> parts;
  push_parts(parts, name);
  int links_left = max_links;
  return walk_parts(open_start(name), std::move(parts), true, w, links_left);
}

bool follow_last_part(const walked_name &w, walked_name &target) {
  int links_left = max_links;
  target.kernel_link = false;
  return walk_parts(owned_fd(fcntl(w.folder.fd, F_DUPFD_CLOEXEC, 0)),
                    std::deque<std::string>{w.base}, true, target, links_left);
}

bool is_system_folder(int folder) {
#ifdef __linux__
  struct statfs fs {};
  return fstatfs(folder, &fs) == 0 && fs.f_type == 0x9fa0; // PROC_SUPER_MAGIC
#else
  (void)folder;
  return false;
#endif
}

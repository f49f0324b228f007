// SPDX-License-Identifier: MIT
// Files on Linux and other POSIX systems: the input, and the primitives of an output.
#include "platform/files.h"

#include "output/planted_names.h"
#include "platform/descriptor_files.h"
#include "platform/hidden_names.h"
#include "platform/process.h"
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

bool platform_open_input(const std::string &name, platform_input &in) {
  walked_name w;
  if (!walk_name(name, true, w))
    return false;
  // Told to refuse FIFOs, the input is opened without waiting for a FIFO's writer, and a FIFO is
  // no input then.
  const bool no_fifo = platform_run_by_batch();
  const int fd =
      openat(w.folder.fd, w.base.c_str(),
             O_RDONLY | O_CLOEXEC | (w.kernel_link ? 0 : O_NOFOLLOW) | (no_fifo ? O_NONBLOCK : 0));
  struct stat st {};
  struct stat folder {};
  if (no_fifo && fd >= 0 &&
      (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0 ||
       (!w.kernel_link && (fstat(w.folder.fd, &folder) != 0 ||
                           !may_read_existing(folder_facts_of(folder), file_facts_of(st)))))) {
    close(fd);
    return false;
  }
  return fd >= 0 && input_from_descriptor(fd, in);
}

void platform_close_input(platform_input &in) {
  if (in.handle >= 0)
    close(static_cast<int>(in.handle));
  in.handle = -1;
}

std::int64_t platform_input_length(const platform_input &in) {
  const int fd = static_cast<int>(in.handle);
  const std::int64_t length = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  return length;
}

std::int64_t platform_read(std::intptr_t handle, unsigned char *buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(static_cast<int>(handle), buffer, size);
    if (got >= 0 || errno != EINTR)
      return got;
  }
}

std::int64_t platform_skip(std::intptr_t handle, std::uint64_t n) {
  return descriptor_skip(static_cast<int>(handle), n);
}

// Where an output's name leads.
struct platform_output_place {
  walked_name named;     // the name's own last part: an output written in place is removed there
  walked_name target;    // where its links lead: a new file is made and named there
  struct stat looked {}; // what the last look found there
  // The new file's name in target's folder while it has one (hidden, made so no one can guess
  // it), or empty: a file with no name.
  char hidden[256] = {};
};

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name by which a file with no name can be given one.
std::string proc_name(std::intptr_t fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

int lookup_flags(const walked_name &w) {
  return w.kernel_link ? 0 : AT_SYMLINK_NOFOLLOW;
}

// A new file with no name yet in `folder`, or -1 where the system or the file system cannot make
// one, or where it could not be named later (no /proc).
int make_unnamed(int folder, mode_t mode) {
#ifdef O_TMPFILE
  const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  struct stat made {};
  struct stat by_proc {};
  const std::string proc = proc_name(fd);
  if (fd >= 0 && fstat(fd, &made) == 0 && stat(proc.c_str(), &by_proc) == 0 &&
      same_file(made, by_proc))
    return fd;
  if (fd >= 0)
    close(fd);
#else
  (void)folder;
  (void)mode;
#endif
  return -1;
}

// A hidden name for `base` in `hidden`, from the system's randomness.
void hidden_name_for(const std::string &base, char (&hidden)[256]) {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Without the system's randomness (too early in a boot), the time and the process differ
    // between runs; O_EXCL keeps a guessed name from being used anyway.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    random = static_cast<std::uint64_t>(now.tv_nsec) ^
             (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
             (static_cast<std::uint64_t>(getpid()) << 30);
  }
  std::snprintf(hidden, sizeof hidden, "%s", hidden_name(base, random).c_str());
}

// A new file under a hidden name in `folder`, which `hidden` then holds, or -1.
int make_hidden(int folder, const std::string &base, char (&hidden)[256], mode_t mode) {
  for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
    hidden_name_for(base, hidden);
    const int fd =
        openat(folder, hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0)
      return fd;
    if (errno != EEXIST)
      break;
  }
  hidden[0] = '\0';
  return -1;
}

// Gives a file with no name the hidden name `hidden` in `folder`.
bool name_hidden(int fd, int folder, const std::string &base, char (&hidden)[256]) {
  const std::string proc = proc_name(fd);
  for (int attempt = 0; attempt < hidden_name_attempts; ++attempt) {
    hidden_name_for(base, hidden);
    if (linkat(AT_FDCWD, proc.c_str(), folder, hidden, AT_SYMLINK_FOLLOW) == 0)
      return true;
    if (errno != EEXIST)
      break;
  }
  hidden[0] = '\0';
  return false;
}

// True where a call with flags the file system does not know failed for that alone.
bool flags_unknown() {
  return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
}

// Moves `hidden` to `base` only while no file has that name.
bool name_new(int folder, const char *hidden, const char *base) {
  if (renameat2(folder, hidden, folder, base, RENAME_NOREPLACE) == 0)
    return true;
  if (!flags_unknown())
    return false;
  // linkat refuses a name that exists, as the rename above does.
  if (linkat(folder, hidden, folder, base, 0) == 0) {
    unlinkat(folder, hidden, 0);
    return true;
  }
  // No hard links either (FAT): looked at, then renamed.
  struct stat st {};
  return errno != EEXIST && fstatat(folder, base, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT && renameat(folder, hidden, folder, base) == 0;
}

// Moves `hidden` over `base` only while `base` still leads to the file `was`, in one step where
// the file system can exchange two names: the name is exchanged, then what it held is looked at,
// and given its name back if it is not `was`. False with `hidden` removed (or, should the name
// not be given back, holding what the name held).
bool replace_earlier(int folder, const char *hidden, const char *base, const struct stat &was) {
  struct stat now {};
  if (renameat2(folder, hidden, folder, base, RENAME_EXCHANGE) == 0) {
    if (fstatat(folder, hidden, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, was)) {
      unlinkat(folder, hidden, 0); // the earlier file, which only a failure here leaves hidden
      return true;
    }
    if (renameat2(folder, hidden, folder, base, RENAME_EXCHANGE) == 0)
      unlinkat(folder, hidden, 0);
    return false;
  }
  if (flags_unknown() && fstatat(folder, base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(now, was) && renameat(folder, hidden, folder, base) == 0)
    return true;
  unlinkat(folder, hidden, 0);
  return false;
}

// The names of `fd`'s extended attributes, each ending in a null; false when they cannot be read.
// A file system without them has none.
bool attribute_names(int fd, std::vector<char> &names) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      names.clear();
      return errno == ENOTSUP;
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) // grown meanwhile: asked again
      return false;
  }
  return false;
}

bool has_name(const std::vector<char> &names, const std::string &name) {
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1)
    if (name == names.data() + at)
      return true;
  return false;
}

// The security policy's own attributes (labels, capabilities) are the system's to give a new
// file; a capability on a file of records would be as out of place as a set-id bit.
bool carried(const char *name) {
  return std::strncmp(name, "security.", 9) != 0;
}

// Gives `to` the extended attributes of `from`, its ACL among them, and no ACL of its own that
// `from` does not have (a folder's default ACL gives one to every new file).
bool carry_attributes(int from, int to) {
  std::vector<char> names;
  std::vector<char> had;
  if (!attribute_names(from, names) || !attribute_names(to, had))
    return false;
  const char acl[] = "system.posix_acl_access";
  if (has_name(had, acl) && !has_name(names, acl) && fremovexattr(to, acl) != 0)
    return false;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
    const char *name = names.data() + at;
    if (!carried(name))
      continue;
    const ssize_t size = fgetxattr(from, name, nullptr, 0);
    value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    const ssize_t got = size < 0 ? -1 : fgetxattr(from, name, value.data(), value.size());
    if (got < 0 || fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0)
      return false;
  }
  return true;
}

// Gives the new file `fd` what `form` asks: the earlier file's owner, group, permission bits and
// attributes, or the owner given. The records never need a set-id bit.
bool give_form(int fd, const new_file_form &form, int earlier) {
  struct stat made {};
  if (fstat(fd, &made) != 0)
    return false;
  // Asked only for a change, where a file system may refuse every such request (some FUSE ones).
  if (!form.as_earlier)
    return form.owner < 0 ||
           (made.st_uid == static_cast<uid_t>(form.owner) &&
            made.st_gid == static_cast<gid_t>(form.group)) ||
           fchown(fd, static_cast<uid_t>(form.owner), static_cast<gid_t>(form.group)) == 0;
  struct stat was {};
  if (fstat(earlier, &was) != 0)
    return false;
  if ((made.st_uid != was.st_uid || made.st_gid != was.st_gid) &&
      fchown(fd, was.st_uid, was.st_gid) != 0)
    return false;
  const mode_t mode = was.st_mode & 0777;
  return ((made.st_mode & 07777) == mode || fchmod(fd, mode) == 0) && carry_attributes(earlier, fd);
}

} // namespace

bool platform_find_output(const char *name, platform_output &out) {
  out.place.reset(new platform_output_place);
  platform_output_place &p = *out.place;
  return walk_name(name, false, p.named) && p.named.base.size() < sizeof p.hidden &&
         follow_last_part(p.named, p.target) && p.target.base.size() < sizeof p.hidden;
}

bool platform_name_exists(const platform_output &out) {
  struct stat st {};
  const walked_name &named = out.place->named;
  return fstatat(named.folder.fd, named.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

output_look platform_look_at_output(const platform_output &out, platform_file_facts &named,
                                    platform_folder_facts &folder) {
  platform_output_place &p = *out.place;
  struct stat holder {};
  if (fstatat(p.target.folder.fd, p.target.base.c_str(), &p.looked, lookup_flags(p.target)) == 0) {
    if (fstat(p.target.folder.fd, &holder) != 0)
      return output_look::refused;
    named = file_facts_of(p.looked);
    folder = folder_facts_of(holder);
    return output_look::present;
  }
  // /dev/fd/N that leads nowhere is no name to make a file under.
  return errno == ENOENT && !p.target.kernel_link ? output_look::absent : output_look::refused;
}

bool platform_open_earlier(platform_output &out, bool readable) {
  const platform_output_place &p = *out.place;
  const walked_name &w = p.target;
  // Not blocking, so that a FIFO with no reader is not waited for with interruptions held.
  const int nofollow = w.kernel_link ? 0 : O_NOFOLLOW;
  const int flags = O_CLOEXEC | O_NONBLOCK | nofollow;
  // A regular file that is to be looked inside must be readable: one that cannot be read might
  // hold anything.
  const bool look_inside = readable && S_ISREG(p.looked.st_mode);
  int fd = openat(w.folder.fd, w.base.c_str(), (look_inside ? O_RDWR : O_WRONLY) | flags);
  if (fd < 0 && errno == ENXIO && S_ISFIFO(p.looked.st_mode)) {
    // Waiting for its reader, any interruption ends the run as it would anyway (nothing is
    // armed yet).
    platform_allow_interruptions();
    fd = openat(w.folder.fd, w.base.c_str(), O_WRONLY | O_CLOEXEC | nofollow);
    platform_hold_interruptions();
  }
  if (fd < 0)
    return false;
  out.earlier = fd;
  const int status = fcntl(fd, F_GETFL);
  return status != -1 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

std::int64_t platform_user() {
  return geteuid();
}

bool platform_may_give_files() {
  return geteuid() == 0;
}

bool platform_stdout_facts(platform_file_facts &facts) {
  return platform_facts(STDOUT_FILENO, facts);
}

bool platform_lock_earlier(platform_output &out) {
  return flock(static_cast<int>(out.earlier), LOCK_EX | LOCK_NB) == 0;
}

bool platform_still_named(const platform_output &out, std::intptr_t file) {
  const walked_name &w = out.place->target;
  struct stat now {};
  struct stat named {};
  return fstat(static_cast<int>(file), &now) == 0 && now.st_nlink > 0 &&
         fstatat(w.folder.fd, w.base.c_str(), &named, lookup_flags(w)) == 0 &&
         same_file(now, named);
}

new_file_made platform_make_new_file(platform_output &out, const new_file_form &form) {
  platform_output_place &p = *out.place;
  const int folder_fd = p.target.folder.fd;
  const int earlier = static_cast<int>(out.earlier);
  // /dev/fd/N names an open file, whose folder is not known.
  if (p.target.kernel_link)
    return new_file_made::not_allowed;
  const mode_t mode = static_cast<mode_t>(form.permissions & 0666);
  int fd = make_unnamed(folder_fd, mode);
  if (fd < 0)
    fd = make_hidden(folder_fd, p.target.base, p.hidden, mode);
  if (fd < 0)
    return errno == EACCES || errno == EPERM ? new_file_made::not_allowed : new_file_made::failed;
  if (!give_form(fd, form, earlier)) {
    if (p.hidden[0] != '\0')
      unlinkat(folder_fd, p.hidden, 0);
    p.hidden[0] = '\0';
    close(fd);
    return new_file_made::failed;
  }
  out.handle = fd;
  out.state = earlier >= 0 ? output_state::replacing : output_state::fresh;
  return new_file_made::made;
}

bool platform_commit_output(platform_output &out) {
  const output_state state = out.state;
  platform_output_place &p = *out.place;
  const int folder = p.target.folder.fd;
  const char *base = p.target.base.c_str();
  const int fd = static_cast<int>(out.handle);
  // linkat refuses a name that exists: another run's output, or anything planted.
  if (state == output_state::fresh && p.hidden[0] == '\0')
    return linkat(AT_FDCWD, proc_name(fd).c_str(), folder, base, AT_SYMLINK_FOLLOW) == 0;
  // A file with no name cannot be renamed over another: it is given a hidden one first.
  if (p.hidden[0] == '\0' && !name_hidden(fd, folder, p.target.base, p.hidden))
    return false;
  struct stat was {};
  bool named = false;
  if (state == output_state::fresh) {
    named = name_new(folder, p.hidden, base);
    if (!named)
      unlinkat(folder, p.hidden, 0);
  } else if (fstat(static_cast<int>(out.earlier), &was) == 0) {
    named = replace_earlier(folder, p.hidden, base, was);
  } else {
    unlinkat(folder, p.hidden, 0);
  }
  p.hidden[0] = '\0';
  return named;
}

std::FILE *platform_output_stream(const platform_output &out, bool &out_of_memory) {
  const int fd = dup(static_cast<int>(out.handle));
  std::FILE *stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  out_of_memory = stream == nullptr && errno == ENOMEM;
  if (stream == nullptr && fd >= 0)
    close(fd);
  return stream;
}

void platform_remove_new_file(const platform_output &out) {
  const platform_output_place &p = *out.place;
  if (p.hidden[0] != '\0')
    unlinkat(p.target.folder.fd, p.hidden, 0);
}

void platform_remove_output_name(const platform_output &out) {
  struct stat output {};
  struct stat named {};
  const walked_name &w = out.place->named;
  if (fstat(static_cast<int>(out.handle), &output) == 0 &&
      fstatat(w.folder.fd, w.base.c_str(), &named, 0) == 0 && same_file(output, named))
    unlinkat(w.folder.fd, w.base.c_str(), 0);
}

void platform_close(std::intptr_t handle) {
  close(static_cast<int>(handle));
}

void platform_place_release::operator()(platform_output_place *place) const {
  delete place;
}

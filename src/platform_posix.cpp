// SPDX-License-Identifier: MIT
// The operating-system calls on Linux and other POSIX systems.
#include "platform.h"

#include "descriptor_files.h"
#include "safe_open.h"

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

// Every signal whose default action ends the process and that can be caught: those of the
// terminal and of job control, the limits, the faults (which kill can send too), and the
// real-time signals that the C library leaves to programs, added at run time.
const int fixed_fatal_signals[] = {
    SIGINT,    SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,  SIGTRAP,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
struct sigaction previous_actions[NSIG];
sigset_t mask_before_hold;
void (*interrupt_action)() = nullptr;
// The signal being handled, which the batch passes on to its programs.
volatile sig_atomic_t ending_signal = SIGTERM;

sigset_t fatal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : fixed_fatal_signals)
    sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    sigaddset(&set, sig);
  return set;
}

extern "C" void on_fatal_signal(int sig) {
  ending_signal = sig;
  interrupt_action();
  // What was there before takes over: the default, which makes the process die of `sig` (with
  // its core dump where those are made), or a test harness's own report of a fault. Delivered
  // once this handler returns; a fault from the code itself would come back at once anyway.
  sigaction(sig, &previous_actions[sig], nullptr);
  std::raise(sig);
}

} // namespace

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
       (!w.kernel_link && (fstat(w.folder.fd, &folder) != 0 || !may_read_existing(folder, st))))) {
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

// ".BASE.XXXXXXXXXXXX" in `hidden`, with twelve random hex digits, BASE cut to fit one part.
void hidden_name(const std::string &base, char (&hidden)[256]) {
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Without the system's randomness (too early in a boot), the time and the process differ
    // between runs; O_EXCL keeps a guessed name from being used anyway.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) ^
                                (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                                (static_cast<std::uint64_t>(getpid()) << 30);
    for (std::size_t i = 0; i < sizeof random; ++i)
      random[i] = static_cast<unsigned char>(mixed >> (8 * i));
  }
  const std::string kept = base.substr(0, sizeof hidden - 16);
  char digits[13];
  for (std::size_t i = 0; i < sizeof random; ++i)
    std::snprintf(digits + 2 * i, 3, "%02x", random[i]);
  std::snprintf(hidden, sizeof hidden, ".%s.%s", kept.c_str(), digits);
}

// A new file under a hidden name in `folder`, which `hidden` then holds, or -1.
int make_hidden(int folder, const std::string &base, char (&hidden)[256], mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    hidden_name(base, hidden);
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
  for (int attempt = 0; attempt < 8; ++attempt) {
    hidden_name(base, hidden);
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

// In a sticky folder only the owner of a name, the folder's owner or root may replace it.
bool may_replace(const struct stat &folder, const struct stat &st) {
  const uid_t self = geteuid();
  return (folder.st_mode & S_ISVTX) == 0 || self == 0 || self == st.st_uid || self == folder.st_uid;
}

} // namespace

bool platform_find_output(const char *name, platform_output &out) {
  out.place = new platform_output_place;
  platform_output_place &p = *out.place;
  return walk_name(name, false, p.named) && p.named.base.size() < sizeof p.hidden &&
         follow_last_part(p.named, p.target) && p.target.base.size() < sizeof p.hidden;
}

bool platform_name_exists(const platform_output &out) {
  struct stat st {};
  const walked_name &named = out.place->named;
  return fstatat(named.folder.fd, named.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

output_look platform_look_at_output(const platform_output &out) {
  platform_output_place &p = *out.place;
  if (fstatat(p.target.folder.fd, p.target.base.c_str(), &p.looked, lookup_flags(p.target)) == 0)
    return output_look::present;
  // /dev/fd/N that leads nowhere is no name to make a file under.
  return errno == ENOENT && !p.target.kernel_link ? output_look::absent : output_look::refused;
}

bool platform_open_earlier(platform_output &out, bool readable) {
  const platform_output_place &p = *out.place;
  const walked_name &w = p.target;
  struct stat folder {};
  if (fstat(w.folder.fd, &folder) != 0 || !may_write_existing(folder, p.looked) ||
      (S_ISFIFO(p.looked.st_mode) && platform_run_by_batch()))
    return false;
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
  // What was looked at may not be what was opened.
  struct stat st {};
  const int status = fcntl(fd, F_GETFL);
  return fstat(fd, &st) == 0 && may_write_existing(folder, st) && status != -1 &&
         fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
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
  struct stat folder {};
  struct stat was {};
  // /dev/fd/N names an open file, whose folder is not known.
  if (p.target.kernel_link)
    return new_file_made::not_allowed;
  if (fstat(folder_fd, &folder) != 0 || (earlier >= 0 && fstat(earlier, &was) != 0))
    return new_file_made::failed;
  if (earlier >= 0 && !may_replace(folder, was))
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

void platform_discard_output(const platform_output &out) {
  const platform_output_place *p = out.place;
  if (p == nullptr)
    return;
  if (out.state == output_state::fresh || out.state == output_state::replacing) {
    // A file with no name goes with its last descriptor.
    if (p->hidden[0] != '\0')
      unlinkat(p->target.folder.fd, p->hidden, 0);
    return;
  }
  struct stat output {};
  const int fd = static_cast<int>(out.handle);
  if (out.state != output_state::in_place || fstat(fd, &output) != 0 || !S_ISREG(output.st_mode))
    return;
  // Emptied first: another link to the file keeps no records, nor does a name that cannot be
  // removed (a read-only folder).
  (void)!ftruncate(fd, 0);
  struct stat named {};
  const walked_name &w = p->named;
  if (fstatat(w.folder.fd, w.base.c_str(), &named, 0) == 0 && same_file(output, named))
    unlinkat(w.folder.fd, w.base.c_str(), 0);
}

void platform_close_output(platform_output &out) {
  if (out.handle >= 0)
    close(static_cast<int>(out.handle));
  if (out.earlier >= 0)
    close(static_cast<int>(out.earlier));
  delete out.place;
  out = platform_output{};
}

void platform_catch_interruptions(void (*on_interrupt)()) {
  interrupt_action = on_interrupt;
  struct sigaction act {};
  act.sa_handler = on_fatal_signal;
  act.sa_mask = fatal_set(); // one handler at a time
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&act.sa_mask, sig) != 1)
      continue;
    sigaction(sig, nullptr, &previous_actions[sig]);
    if (previous_actions[sig].sa_handler != SIG_IGN)
      sigaction(sig, &act, nullptr);
  }
}

// As they were before, so that one process can make many runs.
void platform_release_interruptions() {
  const sigset_t fatal = fatal_set();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&fatal, sig) == 1)
      sigaction(sig, &previous_actions[sig], nullptr);
}

void platform_hold_interruptions() {
  const sigset_t fatal = fatal_set();
  sigprocmask(SIG_BLOCK, &fatal, &mask_before_hold);
}

void platform_allow_interruptions() {
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

void platform_open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lowest free descriptor: fd itself. Without a null device (an empty /dev), a folder
    // opened for reading takes the place, which nothing can be read from or written to.
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
      null = open("/", O_RDONLY | O_DIRECTORY);
    if (null > 2)
      close(null);
  }
}

int platform_main_ends(int status) {
  return status;
}

bool platform_stdout_is_console() {
  return isatty(STDOUT_FILENO) != 0;
}

namespace {

// The process the batch's setting names, or 0.
pid_t named_batch() {
  const char *value = std::getenv("TUNSKEL_FROM_BATCH");
  if (value == nullptr || *value < '1' || *value > '9')
    return 0;
  char *end = nullptr;
  errno = 0;
  const long long pid = std::strtoll(value, &end, 10);
  return *end == '\0' && errno == 0 && pid == static_cast<pid_t>(pid) ? static_cast<pid_t>(pid) : 0;
}

// The batch that started this run, as its setting names it, or 0. The setting counts only when it
// names this run's own parent, which is how the batch starts its conversions: a value set by
// hand, or inherited through some other program, is no batch's.
pid_t starting_batch() {
  static const pid_t batch = named_batch() == getppid() ? named_batch() : 0;
  return batch;
}

// Standard output is a pipe that nobody reads any more.
bool printing_to_nobody() {
  struct stat st {};
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode) && poll(&out, 1, 0) == 1 &&
         (out.revents & POLLERR) != 0;
}

} // namespace

bool platform_run_by_batch() {
  return starting_batch() != 0;
}

void platform_end_with_the_batch() {
  const pid_t batch = starting_batch();
  // Named, yet not the parent: set by hand, or a batch that died before this run could look (it
  // has another parent now). A batch's conversion prints into a pipe that the batch alone reads,
  // closed by then (by the time an output is named, also in a conversion started while a sibling
  // of it, not yet running, still held a copy): such a run ends as its batch's death would end it.
  if (batch == 0 && named_batch() != 0 && printing_to_nobody())
    std::raise(SIGTERM);
  if (batch == 0)
    return;
#ifdef PR_SET_PDEATHSIG
  // Ended as an interruption ends it once the batch is gone, even by SIGKILL; a batch gone since
  // the setting was read (this run has another parent now) ends it now.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != batch)
    std::raise(SIGTERM);
#endif
}

std::vector<std::string> platform_arguments(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void platform_print(std::FILE *stream, const std::string &text) {
  std::fputs(text.c_str(), stream);
}

namespace {

// `path` from the root, as it is from this program's folder.
std::string absolute(const std::string &path) {
  char *here = path.empty() || path[0] == '/' ? nullptr : getcwd(nullptr, 0);
  if (here == nullptr)
    return path;
  std::string whole = std::string(here) + "/" + path;
  std::free(here);
  return whole;
}

// The batch's programs that are running, for an interruption to end.
volatile pid_t running_children[platform_most_children];

} // namespace

std::size_t platform_cores() {
#ifdef __linux__
  // The cores this process may run on (taskset, a container's share), not all the machine has.
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&usable));
#endif
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? static_cast<std::size_t>(cores) : 1;
}

std::string platform_program_beside(const char *name, const std::string &self) {
  char own[4096];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own);
  std::string path;
  if (length > 0 && static_cast<std::size_t>(length) < sizeof own) {
    path.assign(own, static_cast<std::size_t>(length));
  } else if (self.find('/') != std::string::npos) {
    path = self;
  } else if (const char *folders = std::getenv("PATH")) {
    // As the shell found it; an empty or relative entry would be the current folder, where
    // anyone may have put a program of that name.
    const std::string list = folders;
    for (std::size_t at = 0; at <= list.size() && path.empty();) {
      std::size_t colon = list.find(':', at);
      if (colon == std::string::npos)
        colon = list.size();
      const std::string folder = list.substr(at, colon - at);
      std::string candidate = folder;
      candidate += '/';
      candidate += self;
      if (!folder.empty() && folder[0] == '/' && access(candidate.c_str(), X_OK) == 0)
        path = candidate;
      at = colon + 1;
    }
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return "";
  // From the root, as the conversions start in other folders.
  return absolute(path.substr(0, slash) + "/" + name);
}

void platform_allow_waiting_for_children() {
  std::signal(SIGCHLD, SIG_DFL);
}

namespace {

// True where /proc/self/fd names this process's open files, as the kernel's /proc does.
bool open_files_named() {
  static const bool named =
      is_system_folder(owned_fd(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)).fd);
  return named;
}

// The descriptor a conversion finds its output's folder at, as /proc/self/fd/3.
constexpr int output_folder_fd = 3;

} // namespace

start_result platform_start_program(const platform_start &start, std::string &given_output,
                                    platform_child &child) {
  std::size_t slot = 0;
  while (slot < platform_most_children && running_children[slot] != 0)
    ++slot;
  const bool same_folder = start.output_folder->id[0] == start.folder->id[0] &&
                           start.output_folder->id[1] == start.folder->id[1];
  const bool pass_folder = !same_folder && open_files_named();
  // The output's folder as the conversion can name it: the folder it starts in, the open folder
  // passed on, or (without /proc) its path.
  owned_fd passed;
  if (same_folder) {
    given_output = start.output;
  } else if (pass_folder) {
    // Appended to: in a + b, GCC 12 for 32-bit ARM sees an overlap that is none.
    given_output = "/proc/self/fd/";
    given_output += std::to_string(output_folder_fd) + '/' + start.output;
    passed = owned_fd(fcntl(static_cast<int>(start.output_folder->handle), F_DUPFD_CLOEXEC,
                            output_folder_fd + 1));
  } else {
    given_output = absolute(start.output_path);
  }
  // Out of descriptors, as out of processes, the batch waits for a conversion to end.
  int pipe_ends[2];
  if (slot == platform_most_children)
    return start_result::no_processes;
  if ((pass_folder && passed.fd < 0) || pipe2(pipe_ends, O_CLOEXEC) != 0)
    return errno == EMFILE || errno == ENFILE ? start_result::no_processes : start_result::failed;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Started in the input's folder, by its descriptor, before any descriptor is put in place.
  posix_spawn_file_actions_addfchdir_np(&actions, static_cast<int>(start.folder->handle));
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  if (passed.fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, passed.fd, output_folder_fd);
  // Every signal at its default and none blocked: a signal the caller ignores (SIGTERM, SIGINT
  // from a background job) must still end a conversion that the batch passes it on to.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = start.program;
  std::string input = start.input;
  char *args[] = {program.data(), input.data(), given_output.data(), nullptr};
  // The batch's own process id, which the conversion ends with (platform_end_with_the_batch).
  // Once: a value this program inherited is not passed on.
  const std::string setting = "TUNSKEL_FROM_BATCH";
  std::string from_batch = setting + "=" + std::to_string(getpid());
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, setting.c_str(), setting.size()) != 0 ||
        ((*e)[setting.size()] != '=' && (*e)[setting.size()] != '\0'))
      env.push_back(*e);
  env.push_back(from_batch.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, args[0], &actions, &attributes, args, env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (failed != 0) {
    close(pipe_ends[0]);
    return failed == EAGAIN ? start_result::no_processes : start_result::failed;
  }
  running_children[slot] = pid;
  child.process = pid;
  child.output = pipe_ends[0];
  return start_result::started;
}

namespace {

// How the process `pid`, which has ended or is ending, ended.
void wait_for(pid_t pid, platform_child_end &end) {
  int how = 0;
  while (waitpid(pid, &how, 0) < 0 && errno == EINTR) {
  }
  for (volatile pid_t &slot : running_children)
    if (slot == pid)
      slot = 0;
  end.status = WIFEXITED(how) ? WEXITSTATUS(how) : -1;
  end.ended_by.clear();
  if (WIFSIGNALED(how)) {
    const int sig = WTERMSIG(how);
    const char *abbreviation = sigabbrev_np(sig);
    const char *description = sigdescr_np(sig);
    end.ended_by = (abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                            : "signal " + std::to_string(sig)) +
                   (description != nullptr ? " (" + std::string(description) + ")" : "");
  }
}

} // namespace

std::size_t platform_wait_child(std::vector<platform_child> &children, platform_child_end &end) {
  // What each prints is read as it comes; a program has ended once its pipe closes.
  std::vector<pollfd> pipes(children.size());
  for (;;) {
    for (std::size_t i = 0; i < children.size(); ++i)
      pipes[i] = {static_cast<int>(children[i].output), POLLIN, 0};
    if (children.empty())
      return children.size();
    if (poll(pipes.data(), pipes.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return children.size();
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (pipes[i].revents == 0)
        continue;
      char buffer[4096];
      const std::int64_t got = platform_read(
          children[i].output, reinterpret_cast<unsigned char *>(buffer), sizeof buffer);
      if (got > 0) {
        children[i].printed.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      close(static_cast<int>(children[i].output));
      wait_for(static_cast<pid_t>(children[i].process), end);
      end.printed = std::move(children[i].printed);
      return i;
    }
  }
}

void platform_end_children() {
  for (volatile pid_t &slot : running_children)
    if (slot != 0)
      kill(slot, ending_signal);
}

namespace {

const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_request(int sig) {
  if (stop_signal != 0) { // asked again: at once
    on_fatal_signal(sig);
    return;
  }
  stop_signal = sig;
  ending_signal = sig;
  platform_end_children();
}

} // namespace

void platform_catch_stop_requests() {
  struct sigaction act {};
  act.sa_handler = on_stop_request;
  act.sa_mask = fatal_set();
  for (const int sig : stop_signals)
    if (previous_actions[sig].sa_handler != SIG_IGN)
      sigaction(sig, &act, nullptr);
}

bool platform_stop_requested() {
  return stop_signal != 0;
}

void platform_end_by_stop_request() {
  const int sig = stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM;
  std::fflush(stdout);
  std::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);
}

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

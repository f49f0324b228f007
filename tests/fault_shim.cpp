// SPDX-License-Identifier: MIT
// Preloaded into the programs (LD_PRELOAD) by the fault tests:
// - FAIL_READ_AFTER=N makes reading fail with EIO once N bytes have been read from files other
//   than the standard streams;
// - READ_AT_MOST=N makes each read from files other than the standard streams take at most N
//   bytes, as a pipe may give them (taken out of the environment with FAIL_CALL);
// - SLOW_CREATE=NAME sleeps for half a second just after a file whose name ends in NAME (or the
//   hidden file of NAME's records, ".NAME.XXXXXXXXXXXX") has been opened for creation, or a file
//   with no name made, so that a signal can be sent in that moment (SLOW_CREATE_MS=N: N
//   milliseconds instead);
// - PAUSE_OPEN=NAME, before a file whose name ends in NAME (or NAME's hidden file) is opened for
//   writing, or a file with no name is made, makes NAME plus ".paused" beside it and waits (10 s at
//   most) until the test has removed it, so that the test can change what the name leads to in that
//   moment (once);
// - PAUSE_OPENED=NAME pauses so just after such a file has been opened (a file with no name
//   aside);
// - PAUSE_FOLDER=NAME pauses so just before a folder whose name ends in NAME is opened;
// - PAUSE_NTH=N makes those pause at the Nth moment asked for instead of the first;
// - NO_TMPFILE=1 refuses to make files with no name (O_TMPFILE), as some file systems do;
// - NO_RENAME_FLAGS=1 refuses renameat2's flags (exchanging two names, or not replacing one), as
//   some file systems do;
// - FAIL_GSM_CREATE=1 makes libgsm's gsm_create return null, as when memory is short;
// - FAIL_FDOPEN=1 makes fdopen fail with ENOMEM, as when memory is short;
// - FAIL_CLOSE=1 makes closing a stream on anything but the standard streams fail with EIO, as
//   network file systems report delayed write errors, once it has been closed;
// - FAIL_PREAD=1 makes every positioned read fail with EIO, as a damaged disk does;
// - FAIL_POLL=1 makes every poll fail with ENOMEM, as when memory is short;
// - FAIL_CALL=NAME, FAIL_NTH=N and FAIL_ERRNO=E make the Nth call of NAME (one of `calls` below)
//   fail with the error number E, and with FAIL_ONWARD=1 every later one too, as a full disk
//   goes on refusing; FAIL_NTH=N,M,... fails each of those calls, as a retried race is lost again;
//   NAME:create, NAME:unnamed and NAME:write (for open and openat) count only the opens that make a
//   file, that make one with no name (O_TMPFILE), or that write;
// - KILL_NTH=N sends SIGKILL to the process just before its Nth call of any of `calls`;
// - CALL_REPORT=FILE appends to FILE "fired NAME N" when a call is made to fail, and at a normal
//   exit "count NAME N" for each of `calls`, so that a test can go through every call in turn
//   (CALL_TRACE=1: "call NAME N" before each call too, to see what a run did);
// Calls on the standard streams (descriptors 0 to 2) are neither counted nor failed. FAIL_CALL and
// the variables after it are taken out of the environment at the start, so that the programs a
// batch starts run without them. While one is set, a stream opened on a descriptor (fdopen)
// writes, seeks and closes through the calls here: the C library's own streams make those calls
// inside it, where no preloaded library can reach them.
// Both names of open and openat, and openat's fortified forms, are defined here, so neither the
// build's 64-bit offset renaming nor the C library's fortified inline versions must apply.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// The calls that FAIL_CALL may name and KILL_NTH counts.
const char *const calls[] = {
    "open",      "openat",      "linkat",     "renameat2", "renameat",   "fchmod",      "fchown",
    "fsetxattr", "fgetxattr",   "flistxattr", "flock",     "pread",      "write",       "fsync",
    "close",     "fstat",       "fstatat",    "ftruncate", "unlinkat",   "getrandom",   "mkdir",
    "mkdirat",   "posix_spawn", "pipe2",      "readdir",   "readlinkat", "fremovexattr"};
constexpr int call_count = sizeof calls / sizeof calls[0];

// What one open does, which NAME:create, NAME:unnamed and NAME:write ask for.
constexpr unsigned any_open = 0, open_creates = 1, open_unnamed = 2, open_writes = 4;

struct sweep_settings {
  bool on = false;
  int failing = -1;            // the index in `calls` of FAIL_CALL, or -1
  unsigned wanted = 0;         // what an open must do to count for FAIL_CALL
  std::vector<long long> nths; // FAIL_NTH, in the order given
  int error = 0;               // FAIL_ERRNO
  bool onward = false;         // FAIL_ONWARD
  long long kill_nth = 0;      // KILL_NTH
  std::string report;          // CALL_REPORT
  bool trace = false;          // CALL_TRACE
  long long counts[call_count] = {};
  long long matching = 0; // calls that count for FAIL_CALL
  long long all = 0;      // calls of any of `calls`
};

// Appends `line` to the report with the kernel's own calls, which nothing here counts.
void report_line(const std::string &report, const std::string &line) {
  if (report.empty())
    return;
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, report.c_str(),
                                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0)
    return;
  (void)!syscall(SYS_write, fd, line.data(), line.size());
  syscall(SYS_close, fd);
}

sweep_settings &sweep() {
  static sweep_settings s = [] {
    sweep_settings made;
    const char *call = std::getenv("FAIL_CALL");
    const char *kill_nth = std::getenv("KILL_NTH");
    const char *report = std::getenv("CALL_REPORT");
    made.on = call != nullptr || kill_nth != nullptr || report != nullptr;
    if (call != nullptr) {
      // NAME, or NAME:KIND for the opens of one kind.
      const std::string asked = call;
      const std::size_t colon = asked.find(':');
      const std::string name = asked.substr(0, colon);
      const std::string kind = colon == std::string::npos ? "" : asked.substr(colon + 1);
      for (int i = 0; i < call_count; ++i)
        if (name == calls[i])
          made.failing = i;
      made.wanted = kind == "create"    ? open_creates
                    : kind == "unnamed" ? open_unnamed
                    : kind == "write"   ? open_writes
                                        : any_open;
      const char *nth = std::getenv("FAIL_NTH");
      const char *error = std::getenv("FAIL_ERRNO");
      for (const char *at = nth != nullptr ? nth : "1"; *at != '\0'; ++at) {
        made.nths.push_back(std::atoll(at));
        at = std::strchr(at, ',');
        if (at == nullptr)
          break;
      }
      made.error = error != nullptr ? std::atoi(error) : EIO;
      made.onward = std::getenv("FAIL_ONWARD") != nullptr;
    }
    made.kill_nth = kill_nth != nullptr ? std::atoll(kill_nth) : 0;
    made.report = report != nullptr ? report : "";
    made.trace = std::getenv("CALL_TRACE") != nullptr;
    return made;
  }();
  return s;
}

// READ_AT_MOST, or 0.
long long read_at_most = 0;

// Taken before the program starts, so that what it starts runs untouched.
__attribute__((constructor)) void take_sweep_settings() {
  sweep();
  const char *at_most = std::getenv("READ_AT_MOST");
  read_at_most = at_most != nullptr ? std::atoll(at_most) : 0;
  for (const char *name : {"FAIL_CALL", "FAIL_NTH", "FAIL_ERRNO", "FAIL_ONWARD", "KILL_NTH",
                           "CALL_REPORT", "CALL_TRACE", "READ_AT_MOST"})
    unsetenv(name);
}

__attribute__((destructor)) void report_counts() {
  const sweep_settings &s = sweep();
  std::string lines;
  for (int i = 0; i < call_count; ++i)
    lines += "count " + std::string(calls[i]) + " " + std::to_string(s.counts[i]) + "\n";
  report_line(s.report, lines);
}

// For the call `name` about to be made (`what` it does, for an open): 0 to make it, or the error
// number it is to fail with. SIGKILL, when it is the one KILL_NTH names.
int injected(const char *name, unsigned what = any_open) {
  sweep_settings &s = sweep();
  if (!s.on)
    return 0;
  int index = 0;
  while (index < call_count && std::strcmp(calls[index], name) != 0)
    ++index;
  if (index == call_count)
    return 0;
  ++s.counts[index];
  if (s.trace)
    report_line(s.report, "call " + std::string(name) + " " + std::to_string(s.counts[index]) +
                              (what & open_creates ? " create" : "") +
                              (what & open_unnamed ? " unnamed" : "") + "\n");
  if (++s.all == s.kill_nth)
    syscall(SYS_kill, getpid(), SIGKILL);
  if (index != s.failing || (what & s.wanted) != s.wanted)
    return 0;
  ++s.matching;
  const bool listed = std::find(s.nths.begin(), s.nths.end(), s.matching) != s.nths.end();
  if (!listed && !(s.onward && !s.nths.empty() && s.matching > s.nths.front()))
    return 0;
  report_line(s.report, "fired " + std::string(name) + " " + std::to_string(s.matching) + "\n");
  return s.error;
}

// The same for a call on the descriptor `fd`: the standard streams are left alone.
int injected_on(const char *name, int fd) {
  return fd >= 0 && fd <= 2 ? 0 : injected(name);
}

template <typename call> call next_call(const char *name) {
  return reinterpret_cast<call>(dlsym(RTLD_NEXT, name));
}

// Fails a call that reports failure as -1 and errno.
int failed_with(int error) {
  errno = error;
  return -1;
}

ssize_t sweep_write(int fd, const void *buf, size_t count) {
  using write_fn = ssize_t (*)(int, const void *, size_t);
  static const write_fn real = next_call<write_fn>("write");
  if (const int error = injected_on("write", fd))
    return failed_with(error);
  return real(fd, buf, count);
}

int sweep_close(int fd) {
  using close_fn = int (*)(int);
  static const close_fn real = next_call<close_fn>("close");
  if (const int error = injected_on("close", fd)) {
    // As the kernel does, the descriptor is gone even when closing reports an error.
    real(fd);
    return failed_with(error);
  }
  return real(fd);
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
  return sweep_write(fd, buf, count);
}

extern "C" int close(int fd) {
  return sweep_close(fd);
}

// The calls on a descriptor that take the descriptor first and report failure as -1.
#define CATCH_ON_DESCRIPTOR(result, name, counted_as, params, args)                                \
  extern "C" result name params {                                                                  \
    using call = decltype(&::name);                                                                \
    static const call real = next_call<call>(#name);                                               \
    if (const int error = injected_on(counted_as, fd))                                             \
      return failed_with(error);                                                                   \
    return real args;                                                                              \
  }
CATCH_ON_DESCRIPTOR(int, fchmod, "fchmod", (int fd, mode_t mode), (fd, mode))
CATCH_ON_DESCRIPTOR(int, fchown, "fchown", (int fd, uid_t owner, gid_t group), (fd, owner, group))
CATCH_ON_DESCRIPTOR(int, fsetxattr, "fsetxattr",
                    (int fd, const char *attribute, const void *value, size_t size, int flags),
                    (fd, attribute, value, size, flags))
CATCH_ON_DESCRIPTOR(ssize_t, fgetxattr, "fgetxattr",
                    (int fd, const char *attribute, void *value, size_t size),
                    (fd, attribute, value, size))
CATCH_ON_DESCRIPTOR(ssize_t, flistxattr, "flistxattr", (int fd, char *list, size_t size),
                    (fd, list, size))
CATCH_ON_DESCRIPTOR(int, fremovexattr, "fremovexattr", (int fd, const char *attribute),
                    (fd, attribute))
CATCH_ON_DESCRIPTOR(int, flock, "flock", (int fd, int operation), (fd, operation))
CATCH_ON_DESCRIPTOR(int, fsync, "fsync", (int fd), (fd))
CATCH_ON_DESCRIPTOR(int, fdatasync, "fsync", (int fd), (fd))
CATCH_ON_DESCRIPTOR(int, fstat, "fstat", (int fd, struct stat *st), (fd, st))
CATCH_ON_DESCRIPTOR(int, fstat64, "fstat", (int fd, struct stat64 *st), (fd, st))
CATCH_ON_DESCRIPTOR(int, ftruncate, "ftruncate", (int fd, off_t size), (fd, size))
CATCH_ON_DESCRIPTOR(int, ftruncate64, "ftruncate", (int fd, off64_t size), (fd, size))

// The calls on names in a folder; the folder's descriptor is never a standard stream.
#define CATCH_BY_NAME(result, name, counted_as, params, args)                                      \
  extern "C" result name params {                                                                  \
    using call = decltype(&::name);                                                                \
    static const call real = next_call<call>(#name);                                               \
    if (const int error = injected(counted_as))                                                    \
      return failed_with(error);                                                                   \
    return real args;                                                                              \
  }
CATCH_BY_NAME(int, linkat, "linkat",
              (int from_folder, const char *from, int to_folder, const char *to, int flags),
              (from_folder, from, to_folder, to, flags))
CATCH_BY_NAME(int, renameat, "renameat",
              (int from_folder, const char *from, int to_folder, const char *to),
              (from_folder, from, to_folder, to))
CATCH_BY_NAME(int, unlinkat, "unlinkat", (int folder, const char *name, int flags),
              (folder, name, flags))
CATCH_BY_NAME(int, fstatat, "fstatat", (int folder, const char *name, struct stat *st, int flags),
              (folder, name, st, flags))
CATCH_BY_NAME(int, fstatat64, "fstatat",
              (int folder, const char *name, struct stat64 *st, int flags),
              (folder, name, st, flags))
CATCH_BY_NAME(int, mkdir, "mkdir", (const char *name, mode_t mode), (name, mode))
CATCH_BY_NAME(int, mkdirat, "mkdirat", (int folder, const char *name, mode_t mode),
              (folder, name, mode))
CATCH_BY_NAME(int, pipe2, "pipe2", (int ends[2], int flags), (ends, flags))
CATCH_BY_NAME(ssize_t, readlinkat, "readlinkat",
              (int folder, const char *name, char *target, size_t size),
              (folder, name, target, size))
CATCH_BY_NAME(ssize_t, getrandom, "getrandom", (void *buf, size_t count, unsigned flags),
              (buf, count, flags))

// posix_spawn reports its failure as its result.
extern "C" int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                           const posix_spawnattr_t *attributes, char *const argv[],
                           char *const envp[]) {
  using spawn_fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                           const posix_spawnattr_t *, char *const[], char *const[]);
  static const spawn_fn real = next_call<spawn_fn>("posix_spawn");
  if (const int error = injected("posix_spawn"))
    return error;
  return real(pid, path, actions, attributes, argv, envp);
}

// readdir reports its failure as a null entry with errno set.
extern "C" dirent64 *readdir64(DIR *listing) {
  using readdir_fn = dirent64 *(*)(DIR *);
  static const readdir_fn real = next_call<readdir_fn>("readdir64");
  if (const int error = injected("readdir")) {
    errno = error;
    return nullptr;
  }
  return real(listing);
}

extern "C" dirent *readdir(DIR *listing) {
  using readdir_fn = dirent *(*)(DIR *);
  static const readdir_fn real = next_call<readdir_fn>("readdir");
  if (const int error = injected("readdir")) {
    errno = error;
    return nullptr;
  }
  return real(listing);
}

extern "C" ssize_t read(int fd, void *buf, size_t count) {
  using read_fn = ssize_t (*)(int, void *, size_t);
  static read_fn real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  static const char *limit_text = std::getenv("FAIL_READ_AFTER");
  static long long total = 0;
  if (fd > 2 && read_at_most > 0 && count > static_cast<size_t>(read_at_most))
    count = static_cast<size_t>(read_at_most);
  if (fd > 2 && limit_text != nullptr) {
    if (total >= std::atoll(limit_text)) {
      errno = EIO;
      return -1;
    }
    ssize_t got = real_read(fd, buf, count);
    if (got > 0)
      total += got;
    return got;
  }
  return real_read(fd, buf, count);
}

namespace {

// True when `path` ends in NAME, the value of `variable`, or names the hidden file that a run
// writes NAME's records into (".NAME." and a random part).
bool names_end_in(const char *path, const char *variable) {
  const char *end = std::getenv(variable);
  if (end == nullptr)
    return false;
  const std::string name = path;
  const std::string last = name.substr(name.rfind('/') + 1);
  return name.ends_with(end) || last.starts_with("." + std::string(end) + ".");
}

// The marker for a pause at `path`: NAME plus ".paused" beside it.
std::string marker_for(const char *path, const char *variable) {
  const std::string name = path;
  const std::size_t slash = name.rfind('/');
  return (slash == std::string::npos ? "" : name.substr(0, slash + 1)) + std::getenv(variable);
}

template <typename call> call next(const char *name) {
  return reinterpret_cast<call>(dlsym(RTLD_NEXT, name));
}

// A positioned read by the C library's `name`, or EIO under FAIL_PREAD.
template <typename offset_type>
ssize_t positioned_read(const char *name, int fd, void *buf, size_t count, offset_type offset) {
  if (std::getenv("FAIL_PREAD") != nullptr) {
    errno = EIO;
    return -1;
  }
  if (const int error = injected_on("pread", fd))
    return failed_with(error);
  using pread_fn = ssize_t (*)(int, void *, size_t, offset_type);
  return next<pread_fn>(name)(fd, buf, count, offset);
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);

// Makes `name` plus ".paused" in `folder` and waits (10 s at most) until the test has removed it;
// once in a run, at the first moment asked for (or the PAUSE_NTH'th).
void pause_at(int folder, const std::string &name) {
  static const openat_fn real = next<openat_fn>("openat");
  static int asked = 0;
  const char *nth = std::getenv("PAUSE_NTH");
  if (++asked != (nth != nullptr ? std::atoi(nth) : 1))
    return;
  const std::string marker = name + ".paused";
  close(real(folder, marker.c_str(), O_WRONLY | O_CREAT, 0644));
  for (int waited = 0, fd; waited < 10000 && (fd = real(folder, marker.c_str(), O_RDONLY)) >= 0;
       ++waited) {
    close(fd);
    usleep(1000);
  }
}

// `real_open(path, flags, mode)` is the C library's own call, relative to `folder`, where the
// markers are made too.
template <typename real_call>
int slow_open(const char *counted_as, const real_call &real_open, int folder, const char *path,
              int flags, mode_t mode) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  const bool creating = (flags & O_CREAT) != 0 || unnamed;
  if (const int error =
          injected(counted_as, (creating ? open_creates : 0) | (unnamed ? open_unnamed : 0) |
                                   (writing ? open_writes : 0)))
    return failed_with(error);
  if (unnamed && std::getenv("NO_TMPFILE") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_DIRECTORY) != 0 && names_end_in(path, "PAUSE_FOLDER"))
    pause_at(folder, marker_for(path, "PAUSE_FOLDER"));
  const char *pause = std::getenv("PAUSE_OPEN");
  if (writing && pause != nullptr && (unnamed || names_end_in(path, "PAUSE_OPEN")))
    pause_at(folder, unnamed ? pause : marker_for(path, "PAUSE_OPEN"));
  int fd = real_open(path, flags, mode);
  if (fd >= 0 && creating &&
      (names_end_in(path, "SLOW_CREATE") || (unnamed && std::getenv("SLOW_CREATE") != nullptr))) {
    const char *ms = std::getenv("SLOW_CREATE_MS");
    usleep(ms != nullptr ? static_cast<useconds_t>(std::atoi(ms)) * 1000 : 500000);
  }
  if (fd >= 0 && writing && !unnamed && names_end_in(path, "PAUSE_OPENED"))
    pause_at(folder, marker_for(path, "PAUSE_OPENED"));
  return fd;
}

// Whether the call was given a mode, after its flags.
bool with_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

extern "C" int poll(pollfd *fds, nfds_t count, int timeout) {
  static const auto real = next<decltype(&::poll)>("poll");
  if (std::getenv("FAIL_POLL") != nullptr)
    return failed_with(ENOMEM);
  return real(fds, count, timeout);
}

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  return positioned_read("pread", fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
  return positioned_read("pread64", fd, buf, count, offset);
}

// The C library has two names for each of open and openat (the second with 64-bit offsets),
// and both are caught, each passing on to its own.
#define CATCH_OPEN(name)                                                                           \
  extern "C" int name(const char *path, int flags, ...) {                                          \
    static const open_fn real = next<open_fn>(#name);                                              \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = with_mode(flags) ? va_arg(args, mode_t) : 0;                               \
    va_end(args);                                                                                  \
    return slow_open(                                                                              \
        "open", [](const char *p, int f, mode_t m) { return real(p, f, m); }, AT_FDCWD, path,      \
        flags, mode);                                                                              \
  }
#define CATCH_OPENAT(name)                                                                         \
  extern "C" int name(int folder, const char *path, int flags, ...) {                              \
    static const openat_fn real = next<openat_fn>(#name);                                          \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = with_mode(flags) ? va_arg(args, mode_t) : 0;                               \
    va_end(args);                                                                                  \
    return slow_open(                                                                              \
        "openat", [folder](const char *p, int f, mode_t m) { return real(folder, p, f, m); },      \
        folder, path, flags, mode);                                                                \
  }
// The fortified forms, which the programs call where the flags are known and take no mode.
#define CATCH_OPENAT_2(name)                                                                       \
  extern "C" int name(int folder, const char *path, int flags) {                                   \
    using call = int (*)(int, const char *, int);                                                  \
    static const call real = next<call>(#name);                                                    \
    return slow_open(                                                                              \
        "openat", [folder](const char *p, int f, mode_t) { return real(folder, p, f); }, folder,   \
        path, flags, 0);                                                                           \
  }
CATCH_OPEN(open)
CATCH_OPEN(open64)
CATCH_OPENAT(openat)
CATCH_OPENAT(openat64)
CATCH_OPENAT_2(__openat_2)
CATCH_OPENAT_2(__openat64_2)

extern "C" int renameat2(int from_folder, const char *from, int to_folder, const char *to,
                         unsigned flags) {
  using renameat2_fn = int (*)(int, const char *, int, const char *, unsigned);
  static const renameat2_fn real = next<renameat2_fn>("renameat2");
  if (flags != 0 && std::getenv("NO_RENAME_FLAGS") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (const int error = injected("renameat2"))
    return failed_with(error);
  return real(from_folder, from, to_folder, to, flags);
}

extern "C" void *gsm_create() {
  using create_fn = void *(*)();
  static const create_fn real = next<create_fn>("gsm_create");
  return std::getenv("FAIL_GSM_CREATE") != nullptr ? nullptr : real();
}

extern "C" int fclose(FILE *stream) {
  using fclose_fn = int (*)(FILE *);
  static const fclose_fn real = next<fclose_fn>("fclose");
  const bool standard = fileno(stream) <= 2;
  const int closed = real(stream);
  if (!standard && std::getenv("FAIL_CLOSE") != nullptr) {
    errno = EIO;
    return EOF;
  }
  return closed;
}

namespace {

// A stream's calls on its descriptor (the cookie, which the stream owns), made through the calls
// here.
int descriptor_of(void *cookie) {
  return *static_cast<int *>(cookie);
}

ssize_t stream_write(void *cookie, const char *buf, size_t size) {
  return sweep_write(descriptor_of(cookie), buf, size);
}

int stream_seek(void *cookie, off64_t *offset, int whence) {
  const off64_t at = lseek64(descriptor_of(cookie), *offset, whence);
  if (at < 0)
    return -1;
  *offset = at;
  return 0;
}

int stream_close(void *cookie) {
  const int fd = descriptor_of(cookie);
  delete static_cast<int *>(cookie);
  return sweep_close(fd);
}

} // namespace

extern "C" FILE *fdopen(int fd, const char *mode) {
  using fdopen_fn = FILE *(*)(int, const char *);
  static const fdopen_fn real = next<fdopen_fn>("fdopen");
  if (std::getenv("FAIL_FDOPEN") != nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!sweep().on || fd <= 2 || std::strchr(mode, 'w') == nullptr)
    return real(fd, mode);
  int *cookie = new (std::nothrow) int(fd);
  if (cookie == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  FILE *stream = fopencookie(cookie, mode, {nullptr, stream_write, stream_seek, stream_close});
  if (stream == nullptr)
    delete cookie;
  return stream;
}

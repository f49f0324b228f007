// SPDX-License-Identifier: MIT
// Preloaded into the programs (LD_PRELOAD) by the fault tests:
// - FAIL_READ_AFTER=N makes reading fail with EIO once N bytes have been read from files other
//   than the standard streams;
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
// - NO_TMPFILE=1 refuses to make files with no name (O_TMPFILE), as some file systems do;
// - NO_RENAME_FLAGS=1 refuses renameat2's flags (exchanging two names, or not replacing one), as
//   some file systems do;
// - FAIL_GSM_CREATE=1 makes libgsm's gsm_create return null, as when memory is short;
// - FAIL_FDOPEN=1 makes fdopen fail with ENOMEM, as when memory is short;
// - FAIL_CLOSE=1 makes closing a stream on anything but the standard streams fail with EIO, as
//   network file systems report delayed write errors, once it has been closed;
// - FAIL_PREAD=1 makes every positioned read fail with EIO, as a damaged disk does.
// Both names of open and openat, and openat's fortified forms, are defined here, so neither the
// build's 64-bit offset renaming nor the C library's fortified inline versions must apply.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" ssize_t read(int fd, void *buf, size_t count) {
  using read_fn = ssize_t (*)(int, void *, size_t);
  static read_fn real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  static const char *limit_text = std::getenv("FAIL_READ_AFTER");
  static long long total = 0;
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
  using pread_fn = ssize_t (*)(int, void *, size_t, offset_type);
  return next<pread_fn>(name)(fd, buf, count, offset);
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);

// Makes `name` plus ".paused" in `folder` and waits (10 s at most) until the test has removed it;
// once in a run, at the first moment asked for.
void pause_at(int folder, const std::string &name) {
  static const openat_fn real = next<openat_fn>("openat");
  static bool paused = false;
  if (paused)
    return;
  paused = true;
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
int slow_open(const real_call &real_open, int folder, const char *path, int flags, mode_t mode) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  const bool creating = (flags & O_CREAT) != 0 || unnamed;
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
    return slow_open([](const char *p, int f, mode_t m) { return real(p, f, m); }, AT_FDCWD, path, \
                     flags, mode);                                                                 \
  }
#define CATCH_OPENAT(name)                                                                         \
  extern "C" int name(int folder, const char *path, int flags, ...) {                              \
    static const openat_fn real = next<openat_fn>(#name);                                          \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = with_mode(flags) ? va_arg(args, mode_t) : 0;                               \
    va_end(args);                                                                                  \
    return slow_open([folder](const char *p, int f, mode_t m) { return real(folder, p, f, m); },   \
                     folder, path, flags, mode);                                                   \
  }
// The fortified forms, which the programs call where the flags are known and take no mode.
#define CATCH_OPENAT_2(name)                                                                       \
  extern "C" int name(int folder, const char *path, int flags) {                                   \
    using call = int (*)(int, const char *, int);                                                  \
    static const call real = next<call>(#name);                                                    \
    return slow_open([folder](const char *p, int f, mode_t) { return real(folder, p, f); },        \
                     folder, path, flags, 0);                                                      \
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

extern "C" FILE *fdopen(int fd, const char *mode) {
  using fdopen_fn = FILE *(*)(int, const char *);
  static const fdopen_fn real = next<fdopen_fn>("fdopen");
  if (std::getenv("FAIL_FDOPEN") != nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return real(fd, mode);
}

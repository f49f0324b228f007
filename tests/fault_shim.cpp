// SPDX-License-Identifier: MIT
// Preloaded into the programs (LD_PRELOAD) by the fault tests:
// - FAIL_READ_AFTER=N makes reading fail with EIO once N bytes have been read from files other
//   than the standard streams;
// - SLOW_CREATE=NAME sleeps for half a second just after a file whose name ends in NAME has been
//   opened for creation, so that a signal can be sent in that moment;
// - PAUSE_CREATE=NAME, before such a file is opened for creation, makes a file of that name plus
//   ".paused" and waits (10 s at most) until the test has removed it, so that the test can change
//   what the name leads to in that moment.
// - FAIL_GSM_CREATE=1 makes libgsm's gsm_create return null, as when memory is short;
// - FAIL_FDOPEN=1 makes fdopen fail with ENOMEM, as when memory is short;
// - FAIL_CLOSE=NAME makes closing a stream on a file whose name ends in NAME fail with EIO, as
//   network file systems report delayed write errors, once it has been closed.
// Both names of open and openat are defined here, so neither the build's 64-bit offset renaming
// nor the C library's fortified inline versions of them must apply.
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

bool names_end_in(const char *path, const char *variable) {
  const char *end = std::getenv(variable);
  const std::size_t length = std::strlen(path);
  return end != nullptr && length >= std::strlen(end) &&
         std::strcmp(path + length - std::strlen(end), end) == 0;
}

// `real_open(path, flags, mode)` is the C library's own call.
template <typename real_call>
int slow_open(const real_call &real_open, const char *path, int flags, mode_t mode) {
  const bool creating = (flags & O_CREAT) != 0;
  if (creating && names_end_in(path, "PAUSE_CREATE")) {
    const std::string marker = std::string(path) + ".paused";
    close(real_open(marker.c_str(), O_WRONLY | O_CREAT, 0644));
    for (int waited = 0, fd; waited < 10000 && (fd = real_open(marker.c_str(), O_RDONLY, 0)) >= 0;
         ++waited) {
      close(fd);
      usleep(1000);
    }
  }
  int fd = real_open(path, flags, mode);
  if (fd >= 0 && creating && names_end_in(path, "SLOW_CREATE"))
    usleep(500000);
  return fd;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
}

template <typename call> call next(const char *name) {
  return reinterpret_cast<call>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);

} // namespace

// The C library has two names for each of open and openat (the second with 64-bit offsets),
// and both are caught, each passing on to its own.
#define CATCH_OPEN(name)                                                                           \
  extern "C" int name(const char *path, int flags, ...) {                                          \
    static const open_fn real = next<open_fn>(#name);                                              \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = mode_of(flags, args);                                                      \
    va_end(args);                                                                                  \
    return slow_open([](const char *p, int f, mode_t m) { return real(p, f, m); }, path, flags,    \
                     mode);                                                                        \
  }
#define CATCH_OPENAT(name)                                                                         \
  extern "C" int name(int folder, const char *path, int flags, ...) {                              \
    static const openat_fn real = next<openat_fn>(#name);                                          \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = mode_of(flags, args);                                                      \
    va_end(args);                                                                                  \
    return slow_open([folder](const char *p, int f, mode_t m) { return real(folder, p, f, m); },   \
                     path, flags, mode);                                                           \
  }
CATCH_OPEN(open)
CATCH_OPEN(open64)
CATCH_OPENAT(openat)
CATCH_OPENAT(openat64)

extern "C" void *gsm_create() {
  using create_fn = void *(*)();
  static const create_fn real = next<create_fn>("gsm_create");
  return std::getenv("FAIL_GSM_CREATE") != nullptr ? nullptr : real();
}

extern "C" int fclose(FILE *stream) {
  using fclose_fn = int (*)(FILE *);
  static const fclose_fn real = next<fclose_fn>("fclose");
  char name[4096] = {};
  const std::string fd_link = "/proc/self/fd/" + std::to_string(fileno(stream));
  const ssize_t length = readlink(fd_link.c_str(), name, sizeof name - 1);
  const int closed = real(stream);
  if (length > 0 && names_end_in(name, "FAIL_CLOSE")) {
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

// SPDX-License-Identifier: MIT
// Preloaded into the programs (LD_PRELOAD) by the fault tests:
// - FAIL_READ_AFTER=N makes reading fail with EIO once N bytes have been read from files other
//   than the standard streams;
// - SLOW_CREATE=NAME sleeps for half a second just after a file whose name ends in NAME has been
//   opened for creation, so that a signal can be sent in that moment.
// Both names of open are defined here, so the build's 64-bit offset renaming must not apply.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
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

int slow_open(const char *real_name, const char *path, int flags, mode_t mode) {
  using open_fn = int (*)(const char *, int, ...);
  static open_fn real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, real_name));
  int fd = real_open(path, flags, mode);
  const char *slow = std::getenv("SLOW_CREATE");
  const std::size_t length = std::strlen(path);
  if (fd >= 0 && (flags & O_CREAT) != 0 && slow != nullptr && length >= std::strlen(slow) &&
      std::strcmp(path + length - std::strlen(slow), slow) == 0)
    usleep(500000);
  return fd;
}

} // namespace

extern "C" int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return slow_open("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0;
  va_end(args);
  return slow_open("open64", path, flags, mode);
}

// Preloaded into the converter (LD_PRELOAD) to make reading the input fail with EIO once
// FAIL_READ_AFTER bytes have been read from files other than the standard streams.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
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

// SPDX-License-Identifier: MIT
// The operating-system calls in a web page, where emscripten's file system is the system: the
// picked file is read where it is, and each run writes into a file system of its own, in memory,
// that nobody else can see. There are no signals, locks, other users or standard output there.
#include "platform/files.h"

#include "platform/descriptor_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A picked file is read by the page, which every engine lets read it (a worker from a page opened
// from disk may read no file at all), so each block is a question to the page that the run waits
// for. Gives the bytes put at `to`, 0 at the input's end, -1 for a read the browser refused.
EM_ASYNC_JS(int, read_picked, (int fd, unsigned char *to, int size),
            { return await Module.read_picked(fd, to, size); });

// False for an input the worker wrote into the run's own memory (records to decode for hearing),
// which is read as any file is.
EM_JS(int, reads_through_page, (void), { return Module.reads_through_page() ? 1 : 0; });

namespace {

// Each read of a picked file is a request to the browser that costs about a millisecond whatever
// its size, so the input is read ahead in large blocks. A run reads one input at a time.
struct read_ahead {
  int fd = -1;
  bool through_page = false; // a picked file, not one the worker wrote
  std::size_t pos = 0;
  std::size_t end = 0;
  unsigned char bytes[1 << 22];
};
read_ahead ahead;

// The output stream writes through the output's own handle, which its cookie points to, and never
// closes it: emscripten's dup opens the file again by its name, which a new file refuses. A run
// writes one output.
int stream_handle = -1;

int handle_of(void *cookie) {
  return *static_cast<const int *>(cookie);
}

ssize_t write_through(void *cookie, const char *bytes, size_t size) {
  const int fd = handle_of(cookie);
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(fd, bytes + done, size - done);
    if (wrote <= 0)
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(wrote);
  }
  return static_cast<ssize_t>(done);
}

// The decoder goes back to the start to write the WAV header's sizes last.
int seek_through(void *cookie, off_t *offset, int whence) {
  const off_t now = lseek(handle_of(cookie), *offset, whence);
  if (now < 0)
    return -1;
  *offset = now;
  return 0;
}

int leave_open(void *) {
  return 0;
}

} // namespace

bool platform_open_input(const std::string &name, platform_input &in) {
  const int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0 || !input_from_descriptor(fd, in))
    return false;
  ahead.fd = fd;
  ahead.pos = ahead.end = 0;
  ahead.through_page = reads_through_page() != 0;
  return true;
}

void platform_close_input(platform_input &in) {
  if (in.handle == ahead.fd)
    ahead.fd = -1;
  if (in.handle >= 0)
    close(static_cast<int>(in.handle));
  in.handle = -1;
}

std::int64_t platform_input_length(const platform_input &in) {
  return in.regular ? static_cast<std::int64_t>(in.size) : -1;
}

std::int64_t platform_read(std::intptr_t handle, unsigned char *buffer, std::size_t size) {
  if (handle != ahead.fd)
    return read(static_cast<int>(handle), buffer, size);
  if (ahead.pos == ahead.end) {
    const int got = ahead.through_page
                        ? read_picked(ahead.fd, ahead.bytes, sizeof ahead.bytes)
                        : static_cast<int>(read(ahead.fd, ahead.bytes, sizeof ahead.bytes));
    if (got <= 0)
      return got;
    ahead.pos = 0;
    ahead.end = static_cast<std::size_t>(got);
  }
  const std::size_t n = std::min(size, ahead.end - ahead.pos);
  std::memcpy(buffer, ahead.bytes + ahead.pos, n);
  ahead.pos += n;
  return static_cast<std::int64_t>(n);
}

std::int64_t platform_skip(std::intptr_t handle, std::uint64_t n) {
  // What was read ahead is passed over first; the file's position is where it ends.
  std::uint64_t skipped = 0;
  if (handle == ahead.fd) {
    skipped = std::min<std::uint64_t>(n, ahead.end - ahead.pos);
    ahead.pos += skipped;
    n -= skipped;
  }
  const std::int64_t moved = n == 0 ? 0 : descriptor_skip(static_cast<int>(handle), n);
  if (moved < 0)
    return skipped > 0 ? static_cast<std::int64_t>(skipped) : -1;
  return static_cast<std::int64_t>(skipped) + moved;
}

// Where an output's name leads: the name itself, since nobody else plants links here.
struct platform_output_place {
  std::string name;
};

bool platform_find_output(const char *name, platform_output &out) {
  out.place.reset(new platform_output_place{name});
  return true;
}

bool platform_name_exists(const platform_output &out) {
  struct stat st {};
  return lstat(out.place->name.c_str(), &st) == 0;
}

output_look platform_look_at_output(const platform_output &out, platform_file_facts &named,
                                    platform_folder_facts &) {
  struct stat st {};
  if (stat(out.place->name.c_str(), &st) == 0) {
    named = file_facts_of(st);
    return output_look::present;
  }
  return errno == ENOENT ? output_look::absent : output_look::refused;
}

bool platform_open_earlier(platform_output &out, bool) {
  out.earlier = open(out.place->name.c_str(), O_RDWR);
  return out.earlier >= 0;
}

bool platform_stdout_facts(platform_file_facts &) {
  return false;
}

bool platform_lock_earlier(platform_output &) {
  return true;
}

bool platform_still_named(const platform_output &, std::intptr_t) {
  return true;
}

// Each run starts with a file system of its own, so no earlier output is there to keep whole, and
// nobody sees a new output before it is complete: it has its name from the start.
new_file_made platform_make_new_file(platform_output &out, const new_file_form &) {
  if (out.earlier >= 0)
    return new_file_made::not_allowed;
  const int fd = open(out.place->name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0)
    return new_file_made::failed;
  out.handle = fd;
  out.state = output_state::in_place;
  return new_file_made::made;
}

// A page's files have no owners to tell apart.
std::int64_t platform_user() {
  return -1;
}

bool platform_may_give_files() {
  return false;
}

// Never called: a page's outputs are all written in place.
bool platform_commit_output(platform_output &) {
  return true;
}

std::FILE *platform_output_stream(const platform_output &out, bool &out_of_memory) {
  const cookie_io_functions_t calls = {nullptr, write_through, seek_through, leave_open};
  stream_handle = static_cast<int>(out.handle);
  std::FILE *stream = fopencookie(&stream_handle, "wb", calls);
  out_of_memory = stream == nullptr && errno == ENOMEM;
  return stream;
}

// Never called: a page's outputs are all written in place.
void platform_remove_new_file(const platform_output &) {}

void platform_remove_output_name(const platform_output &out) {
  unlink(out.place->name.c_str());
}

void platform_close(std::intptr_t handle) {
  close(static_cast<int>(handle));
}

void platform_place_release::operator()(platform_output_place *place) const {
  delete place;
}

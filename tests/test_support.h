// SPDX-License-Identifier: MIT
// Shared by the tests: a WAV builder for fixtures, temporary folders, files, and running
// external programs (the converter itself and the oracles).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gsm.h>
#include <gtest/gtest.h>

using bytes = std::vector<unsigned char>;

inline void put_le16(bytes &b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8 & 0xFF);
}

inline void put_le32(bytes &b, std::uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}

inline void put_id(bytes &b, const char *id) {
  b.insert(b.end(), id, id + 4);
}

// The fields of a 44-byte header; every default makes a valid 16-bit mono 8 kHz header.
struct wav_fields {
  const char *riff = "RIFF";
  const char *wave = "WAVE";
  const char *fmt = "fmt ";
  std::uint32_t fmt_size = 16;
  unsigned format_tag = 1;
  unsigned channels = 1;
  std::uint32_t rate = 8000;
  unsigned bits = 16;
  const char *data_id = "data";
  std::uint32_t data_size = 0;
};

inline bytes wav_header_bytes(const wav_fields &f) {
  bytes b;
  put_id(b, f.riff);
  put_le32(b, 36 + f.data_size);
  put_id(b, f.wave);
  put_id(b, f.fmt);
  put_le32(b, f.fmt_size);
  put_le16(b, f.format_tag);
  put_le16(b, f.channels);
  put_le32(b, f.rate);
  unsigned block = f.channels * f.bits / 8;
  put_le32(b, f.rate * block);
  put_le16(b, block);
  put_le16(b, f.bits);
  put_id(b, f.data_id);
  put_le32(b, f.data_size);
  return b;
}

// A whole file: header with data_size = data.size() unless `declared` says otherwise.
inline bytes wav_file(wav_fields f, const bytes &data, std::int64_t declared = -1) {
  f.data_size = declared < 0 ? static_cast<std::uint32_t>(data.size()) : declared;
  bytes b = wav_header_bytes(f);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

inline bytes pcm16_bytes(const std::vector<std::int16_t> &samples) {
  bytes b;
  for (std::int16_t s : samples)
    put_le16(b, static_cast<std::uint16_t>(s));
  return b;
}

// Voice-like test sound: two partials under a slow swell, sampled at `rate`.
inline double test_sound(double t) {
  double swell = 0.55 + 0.45 * std::sin(2 * M_PI * 3 * t);
  return 12000 * swell * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 610 * t));
}

inline std::vector<std::int16_t> test_samples(std::size_t n, double rate) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(std::lround(test_sound(i / rate)));
  return s;
}

// A fresh folder per test, removed afterwards.
struct temp_dir {
  std::filesystem::path path;
  temp_dir() {
    char tmpl[] = "/tmp/tunskel-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string &name) const { return (path / name).string(); }
};

inline void write_file(const std::string &name, const bytes &b) {
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

inline bytes read_file(const std::string &name) {
  std::ifstream f(name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes `parts` at their offsets into a file of `size` bytes whose other bytes take no disk.
inline void write_sparse(const std::string &name, std::uint64_t size,
                         const std::vector<std::pair<std::uint64_t, bytes>> &parts) {
  write_file(name, {});
  ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(size)), 0);
  std::fstream f(name, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto &[offset, part] : parts) {
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char *>(part.data()), static_cast<std::streamsize>(part.size()));
  }
  ASSERT_TRUE(f.good());
}

// Copies of the programs under test in a folder every user may enter, for runs as another user:
// the checkout they were built in may be one that nobody else can enter (a home folder of 0700).
// Made once a process, removed at its end; the programs stay side by side, as the batch needs.
struct staged_programs {
  std::filesystem::path folder;
  staged_programs() {
    char tmpl[] = "/tmp/tunskel-programs-XXXXXX";
    folder = mkdtemp(tmpl);
    chmod(folder.c_str(), 0755);
  }
  ~staged_programs() { std::filesystem::remove_all(folder); }

  // `path` itself, unless it is a program built here (tunskel and its siblings), which is given
  // as its copy.
  std::string reachable(const std::string &path) {
    namespace fs = std::filesystem;
    const fs::path built(path);
    std::error_code error;
    if (!built.is_absolute() || !built.filename().string().starts_with("tunskel") ||
        !fs::is_regular_file(built, error) || built.parent_path() == folder)
      return path;
    for (const fs::directory_entry &e : fs::directory_iterator(built.parent_path(), error)) {
      const fs::path copy = folder / e.path().filename();
      if (e.path().filename().string().starts_with("tunskel") && e.is_regular_file() &&
          access(e.path().c_str(), X_OK) == 0 && !fs::exists(copy))
        fs::copy_file(e.path(), copy, error);
    }
    return (folder / built.filename()).string();
  }
};

// argv run as the user `uid` (in the group of that number alone) when the tests run as root, with
// the programs under test taken from where that user can reach them.
inline std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
  if (geteuid() == 0) {
    static staged_programs staged;
    for (std::string &arg : argv)
      arg = staged.reachable(arg);
    const std::string id = std::to_string(uid);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  return argv;
}

// argv run as the user nobody when the tests run as root (who may do anything anywhere).
inline std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  return as_user(65534, std::move(argv));
}

// True when something, even a dangling link, has the name.
inline bool exists(const std::string &name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

// The names in a folder, hidden ones included, in order.
inline std::vector<std::string> folder_names(const std::filesystem::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where the link `name` leads, empty when it is no link.
inline std::string link_target(const std::string &name) {
  std::error_code error;
  return std::filesystem::read_symlink(name, error).string();
}

// The inode number of what `name` leads to, 0 when nothing.
inline ino_t inode_of(const std::string &name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct run_result {
  int status = -1; // exit status, or -1 when killed
  int signal = 0;  // the signal that killed it
  std::string out; // everything it printed on standard output
  long max_rss_kib = 0;
};

// Runs argv in `dir` (the current folder when empty) with standard output captured and the
// NAME=VALUE entries of `env` added to its environment.
inline run_result run_program(const std::vector<std::string> &argv, const std::string &dir = "",
                              const std::vector<std::string> &env = {}) {
  int fds[2];
  if (pipe(fds) != 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (!dir.empty() && chdir(dir.c_str()) != 0)
      _exit(127);
    for (const std::string &e : env)
      putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  run_result r;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, n);
  close(fds[0]);
  int wstatus = 0;
  struct rusage usage {};
  wait4(pid, &wstatus, 0, &usage);
  r.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    r.signal = WTERMSIG(wstatus);
  return r;
}

inline int shell(const std::string &command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// libgsm's own encoder on 16-bit host-order samples: the frames it makes (33 bytes each).
// toast encodes a last partial block padded with silence; callers pass whole blocks.
inline bytes toast_frames(const temp_dir &dir, const std::vector<std::int16_t> &samples) {
  std::string raw = dir / "oracle.l";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char *>(samples.data()), samples.size() * 2);
  std::string gsm = dir / "oracle.gsm";
  EXPECT_EQ(shell("toast -l -c < '" + raw + "' > '" + gsm + "'"), 0) << "toast must be installed";
  return read_file(gsm);
}

// Wraps 33-byte frames in 38-byte records, as the converter writes them.
inline bytes records_of(const bytes &frames) {
  bytes r;
  for (std::size_t i = 0; i + 33 <= frames.size(); i += 33) {
    r.insert(r.end(), {0xFE, 0xFE});
    r.insert(r.end(), frames.begin() + i, frames.begin() + i + 33);
    r.insert(r.end(), {0x00, 0xA5, 0xA5});
  }
  return r;
}

// Decodes a record file with libgsm into 8 kHz samples.
inline std::vector<std::int16_t> decode_records(const bytes &records) {
  gsm g = gsm_create();
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 38 <= records.size(); i += 38) {
    gsm_byte frame[33];
    std::copy(records.begin() + i + 2, records.begin() + i + 35, frame);
    gsm_signal block[160];
    EXPECT_EQ(gsm_decode(g, frame, block), 0);
    out.insert(out.end(), block, block + 160);
  }
  gsm_destroy(g);
  return out;
}

// The best normalised correlation of a and b over small shifts of b.
inline double correlation(const std::vector<std::int16_t> &a, const std::vector<std::int16_t> &b) {
  double best = -1;
  for (int lag = -4; lag <= 4; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 8; i + 8 < a.size() && i + 8 < b.size(); ++i) {
      double x = a[i], y = b[i + lag];
      ab += x * y, aa += x * x, bb += y * y;
    }
    if (aa > 0 && bb > 0)
      best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

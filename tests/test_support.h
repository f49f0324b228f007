// SPDX-License-Identifier: MIT
// Shared by the tests: a WAV builder for fixtures, temporary folders, files, and running
// external programs (the converter itself and the oracles), written once here: starting one
// (start_program, with run_options), waiting for it (wait_for), taking what it prints (capture),
// and the three together (run_program).
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gsm.h>
#include <gtest/gtest.h>

using bytes = std::vector<unsigned char>;

// The fault shim (tests/fault_shim.cpp) as built here, in the tests that are given it.
#ifdef FAULT_SHIM
inline const std::string default_fault_shim = FAULT_SHIM;
#else
inline const std::string default_fault_shim;
#endif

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

// The fault shim's switches (tests/fault_shim.cpp says what each does in full). A run is given
// the shim when any of them, or a pause, is asked for.
struct fault_switches {
  std::string fail_call{};      // FAIL_CALL: the call made to fail ("open:create" and the like)
  std::string fail_nth = "1";   // FAIL_NTH: which of its calls, counted from 1 ("2" or "2,5")
  int fail_errno = 0;           // FAIL_ERRNO: the error it fails with
  bool fail_onward = false;     // FAIL_ONWARD: every later one fails too
  long long kill_nth = 0;       // KILL_NTH: SIGKILL just before the Nth counted call
  std::string report{};         // CALL_REPORT: the file the shim tells what it did
  bool trace = false;           // CALL_TRACE: and every call made
  std::string slow_create{};    // SLOW_CREATE: a pause just after this file is created
  int slow_create_ms = 0;       // SLOW_CREATE_MS: that pause's length (half a second when 0)
  long fail_read_after = -1;    // FAIL_READ_AFTER: reading fails once this many bytes are read
  long read_at_most = 0;        // READ_AT_MOST: each read takes at most this many bytes
  bool no_tmpfile = false;      // NO_TMPFILE: no file with no name can be made
  bool no_rename_flags = false; // NO_RENAME_FLAGS: renameat2 takes no flags
  bool fail_gsm_create = false; // FAIL_GSM_CREATE
  bool fail_fdopen = false;     // FAIL_FDOPEN
  bool fail_close = false;      // FAIL_CLOSE
  bool fail_pread = false;      // FAIL_PREAD
  bool fail_poll = false;       // FAIL_POLL
};

// Where the fault shim holds a run: it makes NAME.paused in `folder` (the folder the file is
// opened in, as the test names it) and waits, 10 s at most, until the test removes it.
struct pause_point {
  enum moment { before_opening, after_opening, before_folder }; // PAUSE_OPEN, _OPENED, _FOLDER
  moment at = before_opening;
  std::string name{};   // the file or folder whose opening holds the run; no pause when empty
  std::string folder{}; // where the marker is made
  int nth = 0;          // PAUSE_NTH: at that moment's Nth time instead of the first
  std::function<void()> action{}; // what run_program does during the pause

  std::string marker() const { return folder + "/" + name + ".paused"; }
};

// Waits until the shim has paused at `point` (at most `limit`, or until `gave_up` is set): whether
// it did.
inline bool wait_for_pause(const pause_point &point,
                           std::chrono::milliseconds limit = std::chrono::seconds(10),
                           const std::atomic<bool> *gave_up = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!exists(point.marker())) {
    if ((gave_up != nullptr && *gave_up) || std::chrono::steady_clock::now() > end)
      return exists(point.marker());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Lets a run paused at `point` go on.
inline void release_pause(const pause_point &point) {
  std::error_code error;
  std::filesystem::remove(point.marker(), error);
}

// Where one of a program's standard streams leads.
struct stream {
  enum kind { inherited, pipe, file, closed }; // inherited: the test's own, or the terminal
  kind is = inherited;
  std::string name{}; // the file's
};

// How a program is started; every default leaves it as the test runs.
struct run_options {
  std::string dir{};               // the working folder; the current one when empty
  std::vector<std::string> env{};  // NAME=VALUE entries added to its environment
  stream input{};                  // standard input
  stream output{stream::pipe, ""}; // standard output, captured by default
  stream errors{};                 // standard error
  std::optional<uid_t> user{};     // run as this user (in the group of that number alone) when root
  fault_switches faults{};         // the fault shim's switches
  std::string shim = default_fault_shim; // the shim's library, when another copy of it
  pause_point pause{};                   // where the shim holds it
  bool terminal = false;                 // on a new terminal, which its inherited streams lead to
  bool own_group = false;                // the leader of a process group of its own
  bool default_signals = false;          // every signal at its default, whatever the test inherited
  int ignored = 0;                       // a signal ignored when it starts
  int blocked = 0;                       // a signal blocked when it starts
  std::optional<cpu_set_t> cpus{};       // the cores it may run on
  bool no_core = false;                  // makes no core file
};

// The user nobody, for runs as a user who may not do everything.
constexpr uid_t nobody = 65534;

// How a run ended.
struct run_result {
  bool ended = false; // false when wait_for gave up on it: left running, or killed when late
  int status = -1;    // exit status, or -1 when killed
  int signal = 0;     // the signal that killed it
  std::string out;    // everything it printed on standard output, when that was captured
  std::string err;    // and on standard error
  long max_rss_kib = 0;
  bool paused = false; // whether run_program saw its pause
};

// A started program: its process, and the test's ends of its streams, closed with it.
struct child {
  pid_t pid = -1;
  bool own_group = false;
  int input = -1;    // its standard input, when a pipe
  int output = -1;   // its standard output, when a pipe
  int errors = -1;   // its standard error, when a pipe
  int terminal = -1; // its terminal's other end
  std::optional<run_result> ending;

  child() = default;
  child(child &&other) noexcept { *this = std::move(other); }
  child &operator=(child &&other) noexcept {
    std::swap(pid, other.pid);
    std::swap(own_group, other.own_group);
    std::swap(input, other.input);
    std::swap(output, other.output);
    std::swap(errors, other.errors);
    std::swap(terminal, other.terminal);
    std::swap(ending, other.ending);
    return *this;
  }
  ~child() {
    for (int fd : {input, output, errors, terminal})
      if (fd >= 0)
        close(fd);
  }
  // Closes the test's end of one of its streams.
  static void close_end(int &fd) {
    if (fd >= 0)
      close(fd);
    fd = -1;
  }
};

// The NAME=VALUE entries that give a run the fault shim with these switches.
inline std::vector<std::string> shim_environment(const run_options &o) {
  const fault_switches &f = o.faults;
  std::vector<std::string> env;
  const auto add = [&env](const std::string &name, const std::string &value) {
    env.push_back(name + "=" + value);
  };
  if (!f.fail_call.empty()) {
    add("FAIL_CALL", f.fail_call);
    add("FAIL_NTH", f.fail_nth);
    add("FAIL_ERRNO", std::to_string(f.fail_errno));
  }
  if (f.fail_onward)
    add("FAIL_ONWARD", "1");
  if (f.kill_nth > 0)
    add("KILL_NTH", std::to_string(f.kill_nth));
  if (!f.report.empty())
    add("CALL_REPORT", f.report);
  if (f.trace)
    add("CALL_TRACE", "1");
  if (!f.slow_create.empty())
    add("SLOW_CREATE", f.slow_create);
  if (f.slow_create_ms > 0)
    add("SLOW_CREATE_MS", std::to_string(f.slow_create_ms));
  if (f.fail_read_after >= 0)
    add("FAIL_READ_AFTER", std::to_string(f.fail_read_after));
  if (f.read_at_most > 0)
    add("READ_AT_MOST", std::to_string(f.read_at_most));
  for (const auto &[on, name] : {std::pair{f.no_tmpfile, "NO_TMPFILE"},
                                 {f.no_rename_flags, "NO_RENAME_FLAGS"},
                                 {f.fail_gsm_create, "FAIL_GSM_CREATE"},
                                 {f.fail_fdopen, "FAIL_FDOPEN"},
                                 {f.fail_close, "FAIL_CLOSE"},
                                 {f.fail_pread, "FAIL_PREAD"},
                                 {f.fail_poll, "FAIL_POLL"}})
    if (on)
      add(name, "1");
  if (!o.pause.name.empty()) {
    const char *const moments[] = {"PAUSE_OPEN", "PAUSE_OPENED", "PAUSE_FOLDER"};
    add(moments[o.pause.at], o.pause.name);
    if (o.pause.nth > 0)
      add("PAUSE_NTH", std::to_string(o.pause.nth));
  }
  if (!env.empty())
    env.insert(env.begin(), "LD_PRELOAD=" + o.shim);
  return env;
}

// Starts argv (found through PATH) as `o` says. A child whose start fails exits with 127.
inline child start_program(std::vector<std::string> argv, const run_options &o = {}) {
  child c;
  if (o.user)
    argv = as_user(*o.user, std::move(argv));
  std::vector<std::string> env = o.env;
  for (std::string &e : shim_environment(o))
    env.push_back(std::move(e));
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // The pipes' ends: [0] the child's, [1] the test's.
  int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const stream *streams[3] = {&o.input, &o.output, &o.errors};
  for (int fd = 0; fd < 3; ++fd) {
    int p[2];
    if (streams[fd]->is != stream::pipe)
      continue;
    if (pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe: " << std::strerror(errno);
      for (auto &end : ends)
        for (int &e : end)
          child::close_end(e);
      return c;
    }
    ends[fd][0] = fd == 0 ? p[0] : p[1];
    ends[fd][1] = fd == 0 ? p[1] : p[0];
  }
  const pid_t pid = o.terminal ? forkpty(&c.terminal, nullptr, nullptr, nullptr) : fork();
  if (pid == 0) {
    if (o.own_group)
      setpgid(0, 0);
    for (int fd = 0; fd < 3; ++fd) {
      const stream &s = *streams[fd];
      const int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      const int from = s.is == stream::pipe   ? ends[fd][0]
                       : s.is == stream::file ? open(s.name.c_str(), flags, 0644)
                                              : -1;
      if (s.is == stream::closed)
        close(fd);
      else if (s.is != stream::inherited && (from < 0 || dup2(from, fd) != fd))
        _exit(127);
      if (from == fd) // already in place, where dup2 leaves close-on-exec as it was
        fcntl(fd, F_SETFD, 0);
      else if (s.is == stream::file)
        close(from);
    }
    if (o.no_core) {
      struct rlimit no_core {};
      setrlimit(RLIMIT_CORE, &no_core);
    }
    if (o.default_signals)
      for (int sig = 1; sig < NSIG; ++sig)
        std::signal(sig, SIG_DFL);
    if (o.ignored != 0)
      std::signal(o.ignored, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    if (o.blocked != 0)
      sigaddset(&blocked, o.blocked);
    if ((o.blocked != 0 && sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) ||
        (o.cpus && sched_setaffinity(0, sizeof *o.cpus, &*o.cpus) != 0) ||
        (!o.dir.empty() && chdir(o.dir.c_str()) != 0))
      _exit(127);
    for (const std::string &e : env)
      putenv(const_cast<char *>(e.c_str()));
    execvp(args[0], args.data());
    _exit(127);
  }
  for (auto &end : ends)
    if (end[0] >= 0)
      close(end[0]);
  if (pid < 0) {
    ADD_FAILURE() << "no process: " << std::strerror(errno);
    for (auto &end : ends)
      child::close_end(end[1]);
    return c;
  }
  if (o.own_group)
    setpgid(pid, pid);
  c.pid = pid;
  c.own_group = o.own_group;
  c.input = ends[0][1];
  c.output = ends[1][1];
  c.errors = ends[2][1];
  return c;
}

// The child's ending: waited for until it ends, or for `limit` at most. One that is still going
// then is killed, with its group when it leads one, and is a failure, unless `kill_when_late` is
// false, when it is left running and its ending says it has not ended.
inline run_result wait_for(child &c, std::optional<std::chrono::milliseconds> limit = {},
                           bool kill_when_late = true) {
  if (c.ending)
    return *c.ending;
  if (c.pid < 0)
    return {};
  int wstatus = 0;
  struct rusage usage {};
  bool ended = false;
  if (limit) {
    const auto end = std::chrono::steady_clock::now() + *limit;
    while (!(ended = wait4(c.pid, &wstatus, WNOHANG, &usage) == c.pid) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended && !kill_when_late)
      return {};
    if (!ended) {
      ADD_FAILURE() << "pid " << c.pid << " did not end within " << limit->count() << " ms";
      kill(c.own_group ? -c.pid : c.pid, SIGKILL);
    }
  }
  if (!ended)
    wait4(c.pid, &wstatus, 0, &usage);
  run_result r;
  r.ended = ended || !limit;
  r.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    r.signal = WTERMSIG(wstatus);
  c.ending = r;
  return r;
}

// Everything the child prints on the pipes it was given, until it closes them, and then its ending
// (waited for without limit, as a run that prints is).
inline run_result capture(child &c) {
  std::string out, err;
  std::vector<pollfd> reading;
  for (int fd : {c.output, c.errors})
    if (fd >= 0)
      reading.push_back({fd, POLLIN, 0});
  while (!reading.empty()) {
    if (poll(reading.data(), reading.size(), -1) < 0 && errno != EINTR)
      break;
    for (std::size_t i = 0; i < reading.size(); ++i) {
      if (reading[i].revents == 0)
        continue;
      char buf[4096];
      const ssize_t n = read(reading[i].fd, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) {
        (reading[i].fd == c.output ? out : err).append(buf, std::max<ssize_t>(n, 0));
        continue;
      }
      child::close_end(reading[i].fd == c.output ? c.output : c.errors);
      reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  run_result r = wait_for(c);
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Runs argv as `o` says, doing the pause's action while it is held there, and gives what it
// printed and how it ended.
inline run_result run_program(const std::vector<std::string> &argv, const run_options &o = {}) {
  std::atomic<bool> over = false;
  bool paused = false;
  std::thread watcher;
  if (o.pause.action)
    watcher = std::thread([&] {
      if (!wait_for_pause(o.pause, std::chrono::hours(1), &over)) // until the run is over
        return;
      paused = true;
      o.pause.action();
      release_pause(o.pause);
    });
  child c = start_program(argv, o);
  run_result r = capture(c);
  over = true;
  if (watcher.joinable())
    watcher.join();
  r.paused = paused;
  return r;
}

// A shell command's exit status, -1 when it was killed.
inline int shell(const std::string &command, const run_options &o = {}) {
  return run_program({"sh", "-c", command}, o).status;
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

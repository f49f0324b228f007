// SPDX-License-Identifier: MIT
// Every call of an output's life made to fail in turn, with each error that call can really give,
// and SIGKILL at every call: the converter over an earlier output and over a new name, the
// decoder likewise, and the batch's walk, folder making and starts. After each run the name holds
// the earlier file (byte for byte, the same file) or the complete new output, nothing else is
// left, and what was printed is the program's own.
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "converter_runs.h"

namespace {

const std::string decoder = TUNSKEL_DECODE_BINARY;
const std::string batch = TUNSKEL_BATCH_BINARY;

// Errors that are conditions, not events: a full disk, a used-up quota or table, a read-only or
// refusing file system go on failing every later call of the kind, as the shim's FAIL_ONWARD
// makes them. The others (an I/O error, an interruption, a race lost) fail one call.
bool lasting(int error) {
  for (int e : {ENOSPC, EDQUOT, EMFILE, ENFILE, EROFS, EACCES, EPERM, EOPNOTSUPP, ENOSYS, EINVAL,
                ENOLCK, EMLINK})
    if (e == error)
      return true;
  return false;
}

// A call, as the shim names it (an open narrowed to those that make a file, one with no name or
// one that writes), and the errors it can give.
struct call_row {
  const char *call;
  std::vector<int> errors;
};

// The calls of an output's life.
const std::vector<call_row> output_calls = {
    {"openat", {EMFILE, ENFILE, EIO, EACCES, EPERM, EINTR, ENOMEM}},
    {"openat:create", {ENOSPC, EDQUOT, EROFS, EEXIST}},
    {"openat:unnamed", {EOPNOTSUPP, EISDIR}}, // file systems that make no file without a name
    {"open", {EMFILE, EIO, EACCES}},
    {"linkat", {ENOSPC, EDQUOT, EMLINK, EIO, EACCES, EPERM, EROFS, EEXIST, ENOENT}},
    {"renameat2", {ENOSPC, EDQUOT, EIO, EACCES, EPERM, EROFS, EINVAL, EEXIST}},
    {"renameat", {ENOSPC, EDQUOT, EIO, EACCES, EPERM, EROFS}},
    {"fchmod", {EIO, EPERM, EROFS, EOPNOTSUPP}},
    {"fchown", {EIO, EPERM, EROFS}},
    {"fsetxattr", {ENOSPC, EDQUOT, EIO, EPERM, EROFS, EOPNOTSUPP}},
    {"fgetxattr", {EIO, EOPNOTSUPP, ERANGE}},
    {"flistxattr", {EIO, EOPNOTSUPP, ERANGE}},
    {"flock", {EINTR, ENOLCK, EWOULDBLOCK}},
    {"pread", {EIO, EINTR}},
    {"write", {ENOSPC, EDQUOT, EIO, EINTR, EFBIG, EPERM}},
    {"fsync", {ENOSPC, EDQUOT, EIO, EROFS}},
    {"close", {ENOSPC, EDQUOT, EIO, EINTR}},
    {"fstat", {EIO, ENOMEM, EOVERFLOW}},
    {"fstatat", {EIO, EACCES, ENOMEM}},
    {"ftruncate", {EIO, EPERM, EROFS, EINTR}},
    {"unlinkat", {EIO, EACCES, EPERM, EROFS, EBUSY}},
    {"getrandom", {EAGAIN, EINTR, ENOSYS}},
};

// The batch's own calls: its walk, its output folders and its starts.
const std::vector<call_row> batch_calls = {
    {"openat", {EMFILE, ENFILE, EIO, EACCES, ENOMEM}},
    {"open", {EMFILE, EIO, EACCES}},
    {"fstatat", {EIO, EACCES, ENOMEM}},
    {"fstat", {EIO, ENOMEM}},
    {"readdir", {EIO}},
    {"mkdir", {ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, EMLINK}},
    {"mkdirat", {ENOSPC, EDQUOT, EACCES, EPERM, EROFS, EIO, EMLINK}},
    {"pipe2", {EMFILE, ENFILE}},
    {"posix_spawn", {EAGAIN, ENOMEM, E2BIG, EACCES}},
    {"close", {EIO, EINTR}},
};

// What the programs print when a run fails.
const std::vector<std::string> failures = {
    "Can't open infile!\n\n",      "Can't create outfile!\n\n", "Can't read infile!\n\n",
    "Can't write to outfile!\n\n", "Not enough memory!\n\n",
};

// One program's run over one folder's output.
struct run_case {
  const char *name;
  bool decoding = false; // the decoder, over records.gsm; else the converter, over in.wav
  bool earlier = false;  // an earlier output of the user's own is there
  bool named = true;     // the output named as the second argument (else made up from the input)
  fault_switches file_system = {}; // the shim's NO_ switches for one that lacks calls
};

// The converter's runs also where the file system makes no file without a name (the records go
// into a hidden one), and where it also knows no flags for renaming (as FUSE mounts may not).
const fault_switches no_unnamed = {.no_tmpfile = true};
const fault_switches no_flags = {.no_tmpfile = true, .no_rename_flags = true};
const run_case run_cases[] = {
    {"converter_over_earlier", false, true, true},
    {"converter_new_name", false, false, true},
    {"decoder_over_earlier", true, true, true},
    {"decoder_new_name", true, false, false},
    {"converter_over_earlier_hidden", false, true, true, no_unnamed},
    {"converter_new_name_hidden", false, false, true, no_unnamed},
    {"converter_over_earlier_no_rename_flags", false, true, true, no_flags},
    {"converter_new_name_no_rename_flags", false, false, true, no_flags},
};

// 220 records: more than one buffer of the output stream, in the converter and the decoder.
bytes sound() {
  return wav_file({}, pcm16_bytes(test_samples(220 * 160, 8000)));
}

// What the folder starts with, and how it is converted.
struct fixture {
  run_case c;
  bytes input;
  std::string input_name;
  std::string output;
  bytes earlier;
  std::vector<std::string> argv;

  explicit fixture(const run_case &rc) : c(rc) {
    if (c.decoding) {
      temp_dir made;
      write_file(made / "in.wav", sound());
      EXPECT_EQ(convert(made, {"in.wav", "records.gsm"}).status, 0);
      input = read_file(made / "records.gsm");
      input_name = "records.gsm";
      output = c.named ? "out.wav" : "records.wav";
      earlier = wav_file({}, pcm16_bytes(test_samples(800, 8000)));
      argv = {decoder, input_name};
    } else {
      input = sound();
      input_name = "in.wav";
      output = "out.gsm";
      earlier = bytes(38 * 7, 0xE7); // records never start as a WAV does
      argv = {tunskel, input_name};
    }
    if (c.named)
      argv.push_back(output);
  }

  // A folder of its own, as the run finds it; the inode of the earlier output there, or 0.
  ino_t lay_out(const std::string &work) const {
    std::filesystem::create_directory(work);
    write_file(work + "/" + input_name, input);
    if (!c.earlier)
      return 0;
    write_file(work + "/" + output, earlier);
    return inode_of(work + "/" + output);
  }
};

// What a run did: its status, messages, and whether the shim made a call fail.
struct swept_run {
  run_result result;
  bool fired = false;
  std::string report;
};

// Runs argv in `work` with the shim's `faults`, its report in `dir` (faults.trace lists every call
// there, to see what a failing run did), held at `pause`.
swept_run run_in(const temp_dir &dir, const std::vector<std::string> &argv, const std::string &work,
                 fault_switches faults, pause_point pause = {}) {
  const std::string report = dir / "report";
  std::filesystem::remove(report);
  faults.report = report;
  swept_run s;
  s.result = run_program(argv, {.dir = work, .faults = faults, .pause = std::move(pause)});
  const bytes reported = read_file(report);
  s.report.assign(reported.begin(), reported.end());
  s.fired = s.report.find("fired ") != std::string::npos;
  return s;
}

// How many calls of `call` (its name before any ':') a clean run made.
long long count_of(const std::string &report, const std::string &call) {
  const std::string name = call.substr(0, call.find(':'));
  const std::string key = "count " + name + " ";
  const std::size_t at = report.find(key);
  return at == std::string::npos ? 0 : std::stoll(report.substr(at + key.size()));
}

long long count_of_all(const std::string &report) {
  long long all = 0;
  std::istringstream lines(report);
  std::string word, name;
  long long n = 0;
  while (lines >> word >> name >> n)
    if (word == "count")
      all += n;
  return all;
}

// The messages are a clean run's up to some point, then one failure message; or all of a clean
// run's, with status 0.
void expect_own_messages(const run_result &r, const std::string &clean, const std::string &what) {
  if (r.status == 0) {
    EXPECT_EQ(r.out, clean) << what;
    return;
  }
  EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
  EXPECT_EQ(r.out.find("Done!"), std::string::npos) << what << "\n" << r.out;
  bool own = false;
  for (const std::string &failure : failures)
    own = own || (r.out.ends_with(failure) &&
                  clean.starts_with(r.out.substr(0, r.out.size() - failure.size())));
  EXPECT_TRUE(own) << what << ": not one of the program's messages after its own start\n" << r.out;
}

// What the folder holds after a run: the input, the output's name as the promise says, and
// nothing else but one hidden file of the output's after SIGKILL, or after Done! when the file
// system failed to remove the name the output no longer needs (`removal_failed`).
void expect_kept_promise(const fixture &f, const std::string &work, ino_t earlier_inode,
                         const swept_run &s, const bytes &clean_output, bool killed,
                         bool in_place_allowed, const std::string &what,
                         bool removal_failed = false) {
  const std::string out = work + "/" + f.output;
  const bool done = !killed && s.result.status == 0;
  std::vector<std::string> expected = {f.input_name};
  if (exists(out))
    expected.push_back(f.output);
  std::vector<std::string> names = folder_names(work);
  const std::regex hidden("\\." + std::regex_replace(f.output, std::regex("\\."), "\\.") +
                          "\\.[0-9a-f]{12}");
  if (killed || (done && removal_failed)) {
    const auto left = std::find_if(names.begin(), names.end(), [&](const std::string &n) {
      return std::regex_match(n, hidden);
    });
    if (left != names.end())
      names.erase(left);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << what << ": what the folder holds";
  if (done) {
    EXPECT_EQ(read_file(out), clean_output) << what << ": the complete new output after Done!";
    if (f.c.earlier && !in_place_allowed) {
      EXPECT_NE(inode_of(out), earlier_inode)
          << what << ": written in place over an earlier output that could have been replaced";
    }
    return;
  }
  const bool whole_new = exists(out) && read_file(out) == clean_output;
  if (f.c.earlier) {
    const bool kept = inode_of(out) == earlier_inode && read_file(out) == f.earlier;
    EXPECT_TRUE(kept || (killed && whole_new && inode_of(out) != earlier_inode))
        << what << ": the earlier output is "
        << (!exists(out) ? "gone"
            : inode_of(out) != earlier_inode
                ? "another file"
                : "changed in place, " + std::to_string(read_file(out).size()) + " bytes");
  } else {
    EXPECT_TRUE(!exists(out) || (killed && whole_new))
        << what << ": a new name holds " << read_file(out).size() << " bytes after a failure";
  }
}

std::string errno_name(int error) {
  const char *name = strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// The shim's switches, added to `faults`, that fail the nth call of `call` (or the calls listed)
// with `error` (a lasting one from then on).
fault_switches failing(fault_switches faults, const std::string &call, const std::string &nth,
                       int error) {
  faults.fail_call = call;
  faults.fail_nth = nth;
  faults.fail_errno = error;
  faults.fail_onward = lasting(error);
  return faults;
}

// "converter_new_name, write ENOSPC from call 2": which run of a sweep went wrong.
std::string fault_name(const std::string &run, const std::string &call, int error, long long n) {
  return run + ", " + call + " " + errno_name(error) + (lasting(error) ? " from" : " at") +
         " call " + std::to_string(n);
}

// Whether a sweep goes on after its nth run: while the fault reached the run, and no further than
// a clean run's count of calls.
bool goes_on(bool reached, long long n, long long made, const std::string &what) {
  if (reached && n > made)
    ADD_FAILURE() << what << ": more calls than a clean run's " << made;
  return reached && n <= made;
}

struct sweep_param {
  run_case c;
  call_row row;
};

void PrintTo(const sweep_param &p, std::ostream *out) {
  *out << p.c.name << ", " << p.row.call;
}

void PrintTo(const call_row &row, std::ostream *out) {
  *out << row.call;
}

void PrintTo(const run_case &c, std::ostream *out) {
  *out << c.name;
}

class output_sweep : public testing::TestWithParam<sweep_param> {};

std::vector<sweep_param> output_params() {
  std::vector<sweep_param> params;
  for (const run_case &c : run_cases)
    for (const call_row &row : output_calls)
      params.push_back({c, row});
  return params;
}

std::string param_name(const testing::TestParamInfo<sweep_param> &info) {
  std::string call = info.param.row.call;
  std::replace(call.begin(), call.end(), ':', '_');
  return std::string(info.param.c.name) + "_" + call;
}

} // namespace

// For each error the call can give, its 1st, 2nd... call fails (and, for a lasting condition,
// every later one too) until a run makes no call that fails, which must be a clean one.
TEST_P(output_sweep, every_call_fails_in_turn) {
  const sweep_param &p = GetParam();
  const fixture f(p.c);
  temp_dir dir;
  f.lay_out(dir / "clean");
  const swept_run clean = run_in(dir, f.argv, dir / "clean", f.c.file_system);
  ASSERT_EQ(clean.result.status, 0) << clean.result.out;
  const bytes clean_output = read_file(dir / ("clean/" + f.output));
  const long long made = count_of(clean.report, p.row.call);
  const std::string call = p.row.call;
  // Creation refused for want of permission is the one case where an earlier output may be
  // written in place.
  const bool open_call = call.starts_with("openat") || call == "open";
  for (int error : p.row.errors) {
    const bool in_place_allowed = open_call && (error == EACCES || error == EPERM);
    for (long long n = 1;; ++n) {
      const std::string what = fault_name(p.c.name, call, error, n);
      const std::string work = dir / ("run" + std::to_string(n));
      const ino_t earlier_inode = f.lay_out(work);
      const swept_run s =
          run_in(dir, f.argv, work, failing(f.c.file_system, call, std::to_string(n), error));
      EXPECT_EQ(s.result.signal, 0) << what;
      expect_own_messages(s.result, clean.result.out, what);
      expect_kept_promise(f, work, earlier_inode, s, clean_output, false, in_place_allowed, what,
                          call == "unlinkat");
      std::filesystem::remove_all(work);
      if (!goes_on(s.fired, n, made, what))
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(call_faults, output_sweep, testing::ValuesIn(output_params()), param_name);

namespace {

class kill_sweep : public testing::TestWithParam<run_case> {};

} // namespace

// SIGKILL just before each call in turn, until a run ends by itself, which must be a clean one.
TEST_P(kill_sweep, killed_at_every_call) {
  const fixture f(GetParam());
  temp_dir dir;
  f.lay_out(dir / "clean");
  const swept_run clean = run_in(dir, f.argv, dir / "clean", f.c.file_system);
  ASSERT_EQ(clean.result.status, 0) << clean.result.out;
  const bytes clean_output = read_file(dir / ("clean/" + f.output));
  const long long made = count_of_all(clean.report);
  for (long long n = 1;; ++n) {
    const std::string what = std::string(f.c.name) + ", SIGKILL at call " + std::to_string(n);
    const std::string work = dir / ("run" + std::to_string(n));
    const ino_t earlier_inode = f.lay_out(work);
    fault_switches faults = f.c.file_system;
    faults.kill_nth = n;
    const swept_run s = run_in(dir, f.argv, work, faults);
    const bool killed = s.result.signal == SIGKILL;
    if (!killed) {
      EXPECT_EQ(s.result.status, 0) << what << "\n" << s.result.out;
      expect_own_messages(s.result, clean.result.out, what);
    }
    expect_kept_promise(f, work, earlier_inode, s, clean_output, killed, false, what);
    // A new output made as a file with no name has none to leave behind: it takes the output's
    // name in one step.
    if (!f.c.earlier && !f.c.file_system.no_tmpfile && !f.c.file_system.no_rename_flags) {
      for (const std::string &name : folder_names(work)) {
        EXPECT_TRUE(name == f.input_name || name == f.output) << what << ": " << name << " left";
      }
    }
    std::filesystem::remove_all(work);
    if (!goes_on(killed, n, made, what))
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(call_faults, kill_sweep, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<run_case> &info) {
                           return std::string(info.param.name);
                         });

namespace {

class batch_sweep : public testing::TestWithParam<call_row> {};

// A small tree: a file at its top and two a folder down, converted into a folder of their own.
const std::vector<std::string> tree_files = {"tree/a.wav", "tree/sub/b.wav", "tree/sub/c.wav"};

void lay_out_tree(const std::string &work, const bytes &file) {
  std::filesystem::create_directories(work + "/tree/sub");
  for (const std::string &name : tree_files)
    write_file(work + "/" + name, file);
}

// The output a file of the tree is given under out/.
std::string output_of(const std::string &input) {
  return "out/" + input.substr(5, input.size() - 5 - 4) + ".GSM";
}

// The names under `folder`, folders included, relative to it.
std::vector<std::string> names_under(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder, error))
    names.push_back(std::filesystem::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// The batch's lines, one per file or folder, by name: from the banner to the first empty line.
std::map<std::string, std::string> batch_lines(const std::string &out) {
  std::map<std::string, std::string> lines;
  std::istringstream text(out.substr(out.find("\n\n") + 2));
  for (std::string line; std::getline(text, line) && !line.empty();) {
    const std::size_t colon = line.find(": ");
    lines[line.substr(0, colon)] = colon == std::string::npos ? "" : line.substr(colon + 2);
  }
  return lines;
}

// Whether the line of `input`, or of a folder it is in, is there.
bool told_of(const std::map<std::string, std::string> &lines, std::string input) {
  for (; !input.empty(); input = input.substr(0, input.rfind('/') + 1 == 0 ? 0 : input.rfind('/')))
    if (lines.count(input) != 0)
      return true;
  return false;
}

} // namespace

// The batch's calls fail in turn: every file still has its line (or a folder above it has), a
// start that fails refuses that file alone, no output is made outside the output folder or left
// partial, and the status is 1 unless every line says Done!.
TEST_P(batch_sweep, every_call_fails_in_turn) {
  const call_row &row = GetParam();
  const bytes file = wav_file({}, pcm16_bytes(test_samples(20 * 160, 8000)));
  temp_dir dir;
  const std::vector<std::string> argv = {batch, "-o", "out", "tree"};
  lay_out_tree(dir / "clean", file);
  const swept_run clean = run_in(dir, argv, dir / "clean", {});
  ASSERT_EQ(clean.result.status, 0) << clean.result.out;
  const bytes records = read_file(dir / "clean/out/a.GSM");
  ASSERT_FALSE(records.empty());
  const long long made = count_of(clean.report, row.call);
  const std::string call = row.call;
  for (int error : row.errors) {
    for (long long n = 1;; ++n) {
      const std::string what = fault_name("batch", call, error, n);
      const std::string work = dir / ("run" + std::to_string(n));
      lay_out_tree(work, file);
      const swept_run s = run_in(dir, argv, work, failing({}, call, std::to_string(n), error));
      const run_result &r = s.result;
      EXPECT_EQ(r.signal, 0) << what;
      const std::map<std::string, std::string> lines = batch_lines(r.out);
      const bool all_done = !lines.empty() && std::all_of(lines.begin(), lines.end(), [](auto &l) {
        return l.second.ends_with("Done!");
      });
      EXPECT_EQ(r.status, all_done ? 0 : 1) << what << "\n" << r.out;
      std::size_t converted = 0;
      for (const std::string &input : tree_files) {
        EXPECT_TRUE(told_of(lines, input)) << what << ": no line for " << input << "\n" << r.out;
        const auto line = lines.find(input);
        const bool done = line != lines.end() && line->second.ends_with("Done!");
        converted += done ? 1 : 0;
        // A converted file's output is whole; any other's is not there at all.
        const std::string output = work + "/" + output_of(input);
        if (done) {
          EXPECT_EQ(read_file(output), records) << what << ": " << output_of(input);
        } else {
          EXPECT_FALSE(exists(output)) << what << ": " << output_of(input) << " after a failure";
        }
      }
      // One start that fails is that file's refusal alone.
      if ((call == "posix_spawn" || call == "pipe2") && !lasting(error)) {
        EXPECT_GE(converted, tree_files.size() - 1) << what << "\n" << r.out;
      }
      // Out of descriptors, as out of processes, the files are each told and summed up: only a
      // converter that no start could run is said not to run.
      EXPECT_EQ(r.out.find("\nCan't run the converter ") != std::string::npos,
                call == "posix_spawn" && lasting(error) && n == 1)
          << what << "\n"
          << r.out;
      // Nothing but the tree and the output folder; the tree as it was; the output folder
      // holding the outputs and their folders alone.
      std::vector<std::string> top = folder_names(work);
      std::erase(top, "out");
      EXPECT_EQ(top, std::vector<std::string>{"tree"}) << what << ": made beside the tree";
      EXPECT_EQ(names_under(work + "/tree"),
                (std::vector<std::string>{"a.wav", "sub", "sub/b.wav", "sub/c.wav"}))
          << what << ": the tree changed";
      for (const std::string &name : names_under(work + "/out"))
        EXPECT_TRUE(name == "a.GSM" || name == "sub" || name == "sub/b.GSM" || name == "sub/c.GSM")
            << what << ": out/" << name << " made";
      std::filesystem::remove_all(work);
      if (!goes_on(s.fired, n, made, what))
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(call_faults, batch_sweep, testing::ValuesIn(batch_calls),
                         [](const testing::TestParamInfo<call_row> &info) {
                           return "batch_" + std::string(info.param.call);
                         });

namespace {

// The number of calls of `call` that a traced run made before it made its file with no name.
long long before_unnamed(const std::string &trace, const std::string &call) {
  std::istringstream lines(trace);
  long long n = 0;
  for (std::string line; std::getline(lines, line) && !line.ends_with(" create unnamed");)
    if (line.starts_with("call " + call + " "))
      n = std::stoll(line.substr(call.size() + 6));
  return n;
}

// What `command` prints in `work`.
std::string printed_in(const std::string &work, const std::string &command) {
  return run_program({"sh", "-c", command}, {.dir = work}).out;
}

// One step's failure, or a clash repeated, and the one outcome it has.
struct outcome_row {
  const char *what;
  std::size_t run;   // in run_cases
  std::string setup; // a shell command run in the folder first
  std::string call;
  std::string nth;  // FAIL_NTH, or empty for the call `offset` after the file with no name
  long long offset; // counted from the last such call before that file is made
  int error;
  bool done;              // Done! with the complete output; else refused with nothing changed
  bool late = false;      // refused as the output is named, after converting; else before
  bool root_only = false; // the setup gives files to another user
  std::string plant = {}; // a shell command run in the folder as the output's file is being made
};

const std::size_t over_earlier = 0, new_name_hidden = 5, over_earlier_no_flags = 6,
                  new_name_no_flags = 7;
const std::string seven_clashes = "1,2,3,4,5,6,7", eight_clashes = "1,2,3,4,5,6,7,8";
const std::string acl_folder = "setfacl -d -m u:65534:rw .";

// A name that is taken is tried again under another hidden name, eight times in all, and a list
// of attributes that grew while it was read is read again as often; any other failure of a step
// refuses the run at once, and nothing in the folder changes. An output over an earlier file has
// that file's owner, group, permission bits and attributes (its ACL among them), whatever the
// folder gives.
const outcome_row outcome_rows[] = {
    // The file with no name refused (counted too), then seven hidden names taken, the eighth free.
    {"a hidden name taken 7 times", new_name_hidden, "", "openat:create", eight_clashes, 0, EEXIST,
     true},
    {"a hidden name taken 8 times", new_name_hidden, "", "openat:create", seven_clashes + ",8,9", 0,
     EEXIST, false},
    {"a hidden name taken once", new_name_hidden, "", "openat:create", "2", 0, EEXIST, true},
    {"a hidden file not made", new_name_hidden, "", "openat:create", "2", 0, EIO, false},
    {"the hidden name for a file with no name taken 7 times", over_earlier, "", "linkat",
     seven_clashes, 0, EEXIST, true},
    {"the hidden name for a file with no name taken 8 times", over_earlier, "", "linkat",
     eight_clashes, 0, EEXIST, false, true},
    {"the hidden name for a file with no name taken once", over_earlier, "", "linkat", "1", 0,
     EEXIST, true},
    {"a file with no name not named", over_earlier, "", "linkat", "1", 0, EIO, false, true},
    {"the hidden file not renamed", new_name_hidden, "", "renameat2", "1", 0, EIO, false, true},
    {"the name taken meanwhile, no flags for renaming", new_name_no_flags, "", "linkat", "1", 0,
     EEXIST, false, true},
    {"no flags for renaming, a new name", new_name_no_flags, "", "", "", 0, 0, true},
    {"no hard links and no flags for renaming", new_name_no_flags, "", "linkat", "1", 0, EPERM,
     true},
    {"the earlier output's attributes grew 7 times", over_earlier, "", "flistxattr",
     "2,4,6,8,10,12,14", 0, ERANGE, true},
    {"the earlier output's attributes grew 8 times", over_earlier, "", "flistxattr",
     "2,4,6,8,10,12,14,16", 0, ERANGE, false},
    {"the earlier output's attributes grew once", over_earlier, "", "flistxattr", "2", 0, ERANGE,
     true},
    {"no attributes on the file system", over_earlier, "", "flistxattr", "1", 0, EOPNOTSUPP, true},
    {"the earlier output's attributes not listed", over_earlier, "", "flistxattr", "1", 0, EIO,
     false},
    {"the earlier output's attributes not read", over_earlier, "", "flistxattr", "2", 0, EIO,
     false},
    {"an attribute with an empty value", over_earlier, "setfattr -n user.none out.gsm", "", "", 0,
     0, true},
    {"an attribute of one byte", over_earlier, "setfattr -n user.one -v x out.gsm", "", "", 0, 0,
     true},
    {"an attribute not read", over_earlier, "setfattr -n user.take -v seven out.gsm", "fgetxattr",
     "1", 0, EIO, false},
    {"an attribute not given", over_earlier, "setfattr -n user.take -v seven out.gsm", "fsetxattr",
     "1", 0, EIO, false},
    {"an ACL, where the folder gives new files another", over_earlier,
     acl_folder + " && setfacl -m u:65533:r,g::-,o::- out.gsm", "", "", 0, 0, true},
    {"no ACL, where the folder gives new files one", over_earlier,
     acl_folder + " && setfattr -n user.take -v seven out.gsm", "", "", 0, 0, true},
    {"no ACL, and the folder's not taken away", over_earlier, acl_folder, "fremovexattr", "1", 0,
     EIO, false},
    // The earlier output's ACL is found after its other attributes, and written over the new one's.
    {"an ACL after another attribute, where the folder gives new files another", over_earlier,
     acl_folder + " && setfattr -n user.take -v seven out.gsm && setfacl -m u:65533:r out.gsm",
     "fremovexattr", "1", 0, EIO, true},
    {"an earlier output with an execute and a sticky bit", over_earlier, "chmod 1751 out.gsm", "",
     "", 0, 0, true},
    {"another's earlier output in root's group", over_earlier, "chown 65534:0 in.wav out.gsm", "",
     "", 0, 0, true, false, true},
    {"another's earlier output not given to its owner", over_earlier,
     "chown 65534:65534 in.wav out.gsm", "fchown", "1", 0, EPERM, false, false, true},
    {"the name not looked at", over_earlier, "", "fstatat", "", -1, EIO, false},
    {"the folder not looked at", over_earlier, "", "fstat", "", -2, EIO, false},
    {"the earlier output not looked at again", over_earlier, "", "fstat", "", -1, EIO, false},
    {"the new file not looked at", over_earlier, "", "fstat", "", 2, EIO, false},
    {"the earlier output not looked at for its form", over_earlier, "", "fstat", "", 3, EIO, false},
    {"the earlier output not opened", over_earlier, "", "openat", "", 0, EIO, false},
    // A name made meanwhile is never replaced, whatever the look after a failed link says.
    // (The file with no name is asked for first here too; no name is looked at after it.)
    {"a name made meanwhile, where only a look could tell", new_name_no_flags, "", "fstatat", "", 1,
     ENOENT, false, true, false, "printf abc > out.gsm"},
    {"a name made meanwhile, and the link failed", new_name_no_flags, "", "linkat", "1", 0, ENOENT,
     false, true, false, "printf abc > out.gsm"},
    {"no flags for renaming over an earlier output", over_earlier_no_flags, "", "", "", 0, 0, true},
};

// A file's attributes, ACLs among them, as getfattr shows them; its owner, group and the `bits`
// of its mode.
std::string form_of(const std::string &work, const std::string &name, mode_t bits = 07777) {
  struct stat st {};
  if (stat((work + "/" + name).c_str(), &st) != 0)
    return "none";
  return printed_in(work, "getfattr -d -m - " + name) + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & bits);
}

} // namespace

TEST(call_faults, a_step_that_fails_has_one_outcome) {
  const mode_t mask = umask(0);
  umask(mask);
  for (const outcome_row &row : outcome_rows) {
    if (row.root_only && geteuid() != 0)
      continue;
    const fixture f(run_cases[row.run]);
    temp_dir dir;
    f.lay_out(dir / "clean");
    fault_switches traced = f.c.file_system;
    traced.trace = true;
    const swept_run clean = run_in(dir, f.argv, dir / "clean", traced);
    ASSERT_EQ(clean.result.status, 0) << row.what << "\n" << clean.result.out;
    const bytes clean_output = read_file(dir / ("clean/" + f.output));
    const std::string work = dir / "run";
    const ino_t earlier_inode = f.lay_out(work);
    if (!row.setup.empty()) {
      ASSERT_EQ(shell(row.setup, {.dir = work}), 0) << row.what;
    }
    const std::string earlier_form = form_of(work, f.output, 0777); // no set-id or sticky bit
    struct stat input {};
    ASSERT_EQ(stat((work + "/" + f.input_name).c_str(), &input), 0);
    fault_switches faults = f.c.file_system;
    if (!row.call.empty()) {
      const std::string nth =
          !row.nth.empty() ? row.nth
                           : std::to_string(before_unnamed(clean.report, row.call) + row.offset);
      faults = failing(faults, row.call, nth, row.error);
    }
    pause_point planter;
    if (!row.plant.empty())
      planter = {.name = f.output, .folder = work, .action = [&] {
                   EXPECT_EQ(shell(row.plant, {.dir = work}), 0);
                 }};
    const swept_run s = run_in(dir, f.argv, work, faults, planter);
    if (!row.plant.empty()) {
      EXPECT_TRUE(s.result.paused) << row.what;
    }
    // (A refusal that no failure caused would be a fault of the table's own.)
    if (!row.done && row.plant.empty()) {
      EXPECT_TRUE(s.fired) << row.what;
    }
    std::vector<std::string> expected = {f.input_name};
    if (row.done || f.c.earlier || !row.plant.empty())
      expected.push_back(f.output);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_names(work), expected) << row.what;
    if (row.done) {
      EXPECT_EQ(s.result.status, 0) << row.what << "\n" << s.result.out;
      EXPECT_EQ(s.result.out, clean.result.out) << row.what;
      EXPECT_EQ(read_file(work + "/" + f.output), clean_output) << row.what;
      if (f.c.earlier) {
        EXPECT_NE(inode_of(work + "/" + f.output), earlier_inode) << row.what;
        EXPECT_EQ(form_of(work, f.output), earlier_form) << row.what;
      } else {
        struct stat st {};
        ASSERT_EQ(stat((work + "/" + f.output).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, input.st_mode & 0666 & ~mask) << row.what;
      }
    } else {
      EXPECT_EQ(s.result.status, 1) << row.what << "\n" << s.result.out;
      // The messages up to the output's, or all but the last, then the refusal.
      const std::size_t kept =
          row.late ? clean.result.out.rfind(done) : clean.result.out.find("Input file is");
      EXPECT_EQ(s.result.out, clean.result.out.substr(0, kept) + "Can't create outfile!\n\n")
          << row.what;
      if (f.c.earlier) {
        EXPECT_EQ(inode_of(work + "/" + f.output), earlier_inode) << row.what;
        EXPECT_EQ(read_file(work + "/" + f.output), f.earlier) << row.what;
        EXPECT_EQ(form_of(work, f.output, 0777), earlier_form) << row.what;
      }
      if (!row.plant.empty()) {
        EXPECT_EQ(read_file(work + "/" + f.output), (bytes{'a', 'b', 'c'})) << row.what;
      }
    }
  }
}

// SPDX-License-Identifier: MIT
// tunskel-batch run as a user runs it: a folder tree with accepted, refused and clashing inputs,
// the plan refused before anything is made, outputs the same as single runs', the lines, the
// summary and the status; an interrupted batch leaves nothing partial and every earlier output
// as it was.
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "converter_runs.h"
#include "reference_converter.h"

namespace {

const std::string batch = TUNSKEL_BATCH_BINARY;
const std::string batch_banner =
    "TUNSKEL-BATCH - every WAV file in folders to GSM 06.10 records\n\n";

bytes stereo_44k(std::size_t frames) {
  wav_fields f;
  f.channels = 2;
  f.rate = 44100;
  bytes data;
  for (std::int16_t s : test_samples(frames, 44100)) {
    put_le16(data, static_cast<std::uint16_t>(s));
    put_le16(data, static_cast<std::uint16_t>(-s));
  }
  return wav_file(f, data);
}

} // namespace

TEST(batch, a_folder_tree_in_one_command) {
  temp_dir dir;
  std::filesystem::create_directories(dir / "prompts/menu");
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(8000, 8000)));
  const bytes stereo = stereo_44k(44100);
  wav_fields extensible;
  extensible.fmt_size = 40;
  write_file(dir / "prompts/welcome.wav", mono);
  write_file(dir / "prompts/menu/Options.WAV", stereo);
  write_file(dir / "prompts/menu/broken.wav", {'R', 'I', 'F', 'F'});
  write_file(dir / "prompts/menu/wide.wav", wav_file(extensible, bytes(3200, 0)));
  write_file(dir / "prompts/readme.txt", {'x'});
  write_file(dir / "prompts/Welcome.WAV", mono); // Welcome.GSM: no clash on Linux

  // Two inputs for one output: each refused, naming the other, and everything else converted.
  write_file(dir / "prompts/menu/options.wav", stereo);
  write_file(dir / "prompts/menu/options.WAV", stereo);
  run_result r = run_program({batch, "prompts"}, dir.path.string());
  const std::string downsampled = "WARNING: downsampling to 8 kHz results in poor quality! Done!";
  EXPECT_EQ(r.out, batch_banner +
                       "prompts/Welcome.WAV: Done!\n"
                       "prompts/menu/Options.WAV: " +
                       downsampled +
                       "\n"
                       "prompts/menu/broken.wav: Can't read WAV header!\n"
                       "prompts/menu/options.WAV: Not converted: prompts/menu/options.wav gives "
                       "the same output, prompts/menu/options.GSM!\n"
                       "prompts/menu/options.wav: Not converted: prompts/menu/options.WAV gives "
                       "the same output, prompts/menu/options.GSM!\n"
                       "prompts/menu/wide.wav: Unknown WAV format!\n"
                       "prompts/welcome.wav: Done!\n"
                       "\n3 converted, 4 refused (1 Can't read WAV header!, 2 Another input gives "
                       "the same output!, 1 Unknown WAV format!).\n\n"
                       "For \"Can't read WAV header!\": the file is cut short: make or copy it "
                       "again\nFor \"Another input gives the same output!\": rename or move one "
                       "of them and run again\nFor \"Unknown WAV format!\": re-save it plainly: "
                       "sox odd.wav -e signed-integer -b 16 -c 1 plain.wav\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(dir / "prompts/menu/options.GSM"));
  const bytes mono_records = reference_convert(mono).output.value();
  EXPECT_EQ(read_file(dir / "prompts/welcome.GSM"), mono_records);
  EXPECT_EQ(read_file(dir / "prompts/Welcome.GSM"), mono_records);
  EXPECT_EQ(read_file(dir / "prompts/menu/Options.GSM"), reference_convert(stereo).output);
  EXPECT_FALSE(exists(dir / "prompts/menu/broken.GSM"));
  EXPECT_FALSE(exists(dir / "prompts/menu/wide.GSM"));
  std::filesystem::remove(dir / "prompts/menu/options.wav");
  std::filesystem::remove(dir / "prompts/menu/options.WAV");

  // Only good files, named one by one and by the current folder: status 0.
  std::filesystem::remove(dir / "prompts/menu/broken.wav");
  std::filesystem::remove(dir / "prompts/menu/wide.wav");
  r = run_program({batch}, (dir / "prompts/menu"));
  EXPECT_EQ(r.out,
            batch_banner + "Options.WAV: " + downsampled + "\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
  r = run_program({batch, "prompts/welcome.wav", "nowhere"}, dir.path.string());
  EXPECT_EQ(r.out, batch_banner + "nowhere: No such file or folder!\nprompts/welcome.wav: Done!\n"
                                  "\n1 converted, 1 refused (1 No such file or folder!).\n\n"
                                  "For \"No such file or folder!\": check the name\n\n");
  EXPECT_EQ(r.status, 1);
}

// What its conversions meet: a SIGCHLD that the caller left ignored, which must not lose them; a
// conversion that a file size limit ends, whose line names the signal and whose earlier output is
// kept; and a converter that goes away during the batch: what was started is waited for and
// told, and what could not be started is listed as not converted.
TEST(batch, conversions_that_end_badly_are_each_told) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(8000, 8000)));
  const bytes records = reference_convert(mono).output.value();
  {
    temp_dir dir;
    write_file(dir / "a.wav", mono);
    write_file(dir / "b.wav", mono);
    run_result r = run_program({"env", "--ignore-signal=CHLD", batch}, dir.path.string());
    EXPECT_EQ(r.out, batch_banner + "a.wav: Done!\nb.wav: Done!\n\n2 converted, 0 refused.\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "b.GSM"), records);
  }
  {
    temp_dir dir;
    write_file(dir / "big.wav", mono);
    write_file(dir / "big.GSM", {1, 2, 3});
    run_result r = run_program({"prlimit", "--fsize=1000", batch}, dir.path.string());
    EXPECT_EQ(r.out, batch_banner +
                         "big.wav: Ended by SIGXFSZ (File size limit exceeded)! The earlier "
                         "output is kept.\n\n0 converted, "
                         "1 refused (1 Ended by SIGXFSZ (File size limit exceeded)!).\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "big.GSM"), (bytes{1, 2, 3}));
  }
  temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  // A converter that takes itself away once the runs the batch starts at first have all begun
  // and the first is done; none of them ends before that, so every later start fails.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const int at_once = static_cast<int>(std::min<long>(cores, 64));
  const int count = at_once + 5;
  const std::string script = "#!/bin/sh\nbin=$(dirname \"$0\")\n: > \"$bin/started.$1\"\n\"" +
                             tunskel +
                             "\" \"$@\"\nstatus=$?\nif [ \"$1\" = p100.wav ]; then\n"
                             "  while [ \"$(ls \"$bin\" | grep -c '^started')\" -lt " +
                             std::to_string(at_once) +
                             " ]; do sleep 0.01; done\n  rm -f \"$0\"\nelse\n"
                             "  while [ -e \"$0\" ]; do sleep 0.01; done\nfi\nexit $status\n";
  write_file(dir / "bin/tunskel", bytes(script.begin(), script.end()));
  chmod((dir / "bin/tunskel").c_str(), 0755);
  for (int i = 0; i < count; ++i)
    write_file(dir / ("p" + std::to_string(100 + i) + ".wav"), mono);
  run_result r = run_program({dir / "bin/tunskel-batch"}, dir.path.string());
  EXPECT_EQ(r.status, 1);
  int converted = 0;
  int not_started = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(100 + i);
    const bool done = r.out.find(name + ".wav: Done!\n") != std::string::npos;
    const bool unstarted =
        r.out.find(name + ".wav: Not converted: the converter could not be run!\n") !=
        std::string::npos;
    EXPECT_TRUE(done != unstarted) << name << "\n" << r.out;
    EXPECT_EQ(exists(dir / (name + ".GSM")), done) << name;
    converted += done ? 1 : 0;
    not_started += unstarted ? 1 : 0;
  }
  EXPECT_EQ(converted, at_once) << r.out;
  EXPECT_EQ(not_started, 5) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n" + std::to_string(converted) + " converted, " +
                              std::to_string(not_started) + " refused (" +
                              std::to_string(not_started) +
                              " Not converted: the converter could not be run!).\n\n"))
      << r.out;
}

// The batch runs the converter that was installed beside it; without one it says so.
TEST(batch, without_its_converter) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  write_file(dir / "a.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  run_result r = run_program({dir / "bin/tunskel-batch", "a.wav"}, dir.path.string());
  EXPECT_EQ(r.out, batch_banner + "Can't run the converter " + (dir / "bin/tunskel") + "!\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(dir / "a.GSM"));
}

TEST(batch, help_and_version) {
  temp_dir dir;
  for (const char *arg : {"-h", "--help", "/?"}) {
    run_result r = run_program({batch, arg}, dir.path.string());
    EXPECT_EQ(r.out, batch_banner + "Usage: tunskel-batch [-o FOLDER] [FOLDER|FILE]...\n\n") << arg;
    EXPECT_EQ(r.status, 1);
  }
  run_result r = run_program({batch, "--version"}, dir.path.string());
  EXPECT_EQ(r.out, batch_banner + "Version " TUNSKEL_VERSION "\n\n");
  EXPECT_EQ(r.status, 0);
  r = run_program({batch}, dir.path.string());
  EXPECT_EQ(r.out, batch_banner + "No WAV files found.\n\n");
  EXPECT_EQ(r.status, 0);
}

// Ended by a signal to itself, or to its whole process group as Ctrl-C sends it, while its
// conversions are making their outputs (each held there for 3 s by the fault shim, the signal
// waiting until its output is armed), a batch leaves no output at all.
TEST(batch, an_interrupted_batch_leaves_nothing_partial_and_earlier_outputs_whole) {
  const bytes file = stereo_44k(44100);
  // To the batch alone, to its group, and to the batch alone with SIGTERM left ignored by its
  // caller: the conversions are sent the same signal, at its default for them.
  const struct {
    bool group;
    int sig;
    int ignored;
  } cases[] = {{false, SIGTERM, 0}, {true, SIGINT, 0}, {false, SIGINT, SIGTERM}};
  for (const auto &[group, sig, ignored] : cases) {
    temp_dir dir;
    // A re-run: half the files have earlier outputs, which must stay as they were.
    for (int i = 0; i < 40; ++i) {
      write_file(dir / ("p" + std::to_string(i) + ".wav"), file);
      if (i % 2 == 0)
        write_file(dir / ("p" + std::to_string(i) + ".GSM"), {1, 2, static_cast<unsigned char>(i)});
    }
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      for (int other = 1; other < NSIG; ++other) // at their defaults, whatever the test inherited
        std::signal(other, other == ignored ? SIG_IGN : SIG_DFL);
      if (std::freopen("/dev/null", "w", stdout) == nullptr)
        _exit(127);
      setenv("LD_PRELOAD", FAULT_SHIM, 1);
      setenv("SLOW_CREATE", "1", 1);
      setenv("SLOW_CREATE_MS", "3000", 1);
      if (chdir(dir.path.c_str()) == 0)
        execl(batch.c_str(), batch.c_str(), nullptr);
      _exit(127);
    }
    setpgid(pid, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(group ? -pid : pid, sig);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) { // a failure, not a hang
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << strsignal(sig) << ": the batch did not end of the signal";
    // The conversions end once their outputs are armed; none may be left running.
    for (int i = 0; i < 1000 && kill(-pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(-pid, 0), 0) << "conversions still running";
    for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
      const std::string stem = entry.path().stem().string();
      if (entry.path().extension() == ".wav")
        continue;
      ASSERT_EQ(entry.path().extension(), ".GSM") << entry.path() << " left behind";
      const int i = std::stoi(stem.substr(1));
      EXPECT_EQ(i % 2, 0) << entry.path() << " left behind";
      EXPECT_EQ(read_file(entry.path()), (bytes{1, 2, static_cast<unsigned char>(i)}))
          << entry.path();
    }
  }
}

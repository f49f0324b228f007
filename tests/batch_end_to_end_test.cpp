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

  // Two inputs for one output: listed, and nothing converted.
  write_file(dir / "prompts/menu/options.wav", stereo);
  write_file(dir / "prompts/menu/options.WAV", stereo);
  run_result r = run_program({batch, "prompts"}, dir.path.string());
  EXPECT_EQ(r.out, batch_banner + "These inputs would give one output, prompts/menu/options.GSM:\n"
                                  "  prompts/menu/options.WAV\n  prompts/menu/options.wav\n\n"
                                  "Nothing was converted: rename or move them and run again.\n\n");
  EXPECT_EQ(r.status, 1);
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path))
    EXPECT_NE(entry.path().extension(), ".GSM") << entry.path();

  std::filesystem::remove(dir / "prompts/menu/options.wav");
  std::filesystem::remove(dir / "prompts/menu/options.WAV");
  r = run_program({batch, "prompts"}, dir.path.string());
  const std::string downsampled = "WARNING: downsampling to 8 kHz results in poor quality! Done!";
  EXPECT_EQ(r.out, batch_banner +
                       "prompts/Welcome.WAV: Done!\n"
                       "prompts/menu/Options.WAV: " +
                       downsampled +
                       "\n"
                       "prompts/menu/broken.wav: Can't read WAV header!\n"
                       "prompts/menu/wide.wav: Unknown WAV format!\n"
                       "prompts/welcome.wav: Done!\n"
                       "\n3 converted, 2 refused (1 Can't read WAV header!, 1 Unknown WAV "
                       "format!).\n\n");
  EXPECT_EQ(r.status, 1);
  const bytes mono_records = reference_convert(mono).output.value();
  EXPECT_EQ(read_file(dir / "prompts/welcome.GSM"), mono_records);
  EXPECT_EQ(read_file(dir / "prompts/Welcome.GSM"), mono_records);
  EXPECT_EQ(read_file(dir / "prompts/menu/Options.GSM"), reference_convert(stereo).output);
  EXPECT_FALSE(exists(dir / "prompts/menu/broken.GSM"));
  EXPECT_FALSE(exists(dir / "prompts/menu/wide.GSM"));

  // Only good files, named one by one and by the current folder: status 0.
  std::filesystem::remove(dir / "prompts/menu/broken.wav");
  std::filesystem::remove(dir / "prompts/menu/wide.wav");
  r = run_program({batch}, (dir / "prompts/menu"));
  EXPECT_EQ(r.out,
            batch_banner + "Options.WAV: " + downsampled + "\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
  r = run_program({batch, "prompts/welcome.wav", "nowhere"}, dir.path.string());
  EXPECT_EQ(r.out, batch_banner + "No such file or folder: nowhere\n\n"
                                  "Nothing was converted: rename or move them and run again.\n\n");
  EXPECT_EQ(r.status, 1);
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
    EXPECT_EQ(r.out, batch_banner + "Usage: tunskel-batch [FOLDER|FILE]...\n\n") << arg;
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
  for (const bool group : {false, true}) {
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
      for (int sig = 1; sig < NSIG; ++sig) // at their defaults, whatever the test run inherited
        std::signal(sig, SIG_DFL);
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
    kill(group ? -pid : pid, group ? SIGINT : SIGTERM);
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
    EXPECT_TRUE(ended && WIFSIGNALED(status)) << group << ": the batch did not end of the signal";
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

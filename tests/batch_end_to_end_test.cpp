// SPDX-License-Identifier: MIT
// tunskel-batch run as a user runs it: a folder tree with accepted, refused and clashing inputs,
// the plan refused before anything is made, outputs the same as single runs', the lines, the
// summary and the status; an interrupted batch leaves nothing partial and every earlier output
// as it was.
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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
  run_result r = run_program({batch, "prompts"}, {.dir = dir.path.string()});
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
                       "\n3 converted, 4 refused (1 Can't read WAV header!, 1 Unknown WAV "
                       "format!, 2 Another input gives the same output!).\n\n"
                       "For \"Can't read WAV header!\" (prompts/menu/broken.wav): the file is cut "
                       "short: make or copy it again\n"
                       "For \"Unknown WAV format!\": re-save it plainly with sox beside it, under "
                       "a name of its own, which can then be converted:\n"
                       "    [ -e 'prompts/menu/wide-plain.wav' ] || sox 'prompts/menu/wide.wav' "
                       "-e signed-integer -b 16 -c 1 'prompts/menu/wide-plain.wav'\n"
                       "For \"Another input gives the same output!\" (prompts/menu/options.WAV, "
                       "prompts/menu/options.wav): rename or move one of them and run again\n\n");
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

  // Only good files, named one by one and by the current folder: status 0. A folder whose name
  // ends in .wav is walked like any other, never refused for its name.
  std::filesystem::remove(dir / "prompts/menu/broken.wav");
  std::filesystem::remove(dir / "prompts/menu/wide.wav");
  std::filesystem::create_directory(dir / "prompts/menu/folder.wav");
  write_file(dir / "prompts/menu/folder.wav/inner.wav", mono);
  r = run_program({batch}, {.dir = (dir / "prompts/menu")});
  EXPECT_EQ(r.out, batch_banner + "Options.WAV: " + downsampled +
                       "\nfolder.wav/inner.wav: Done!\n\n2 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
  // A file named with no extension is the file of that name, not NAME.WAV.
  write_file(dir / "song", mono);
  write_file(dir / "song.WAV", {'R', 'I', 'F', 'F'});
  r = run_program({batch, "song"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "song: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(read_file(dir / "song.GSM"), mono_records);
  r = run_program({batch, "prompts/welcome.wav", "nowhere"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "nowhere: No such file or folder!\nprompts/welcome.wav: Done!\n"
                                  "\n1 converted, 1 refused (1 No such file or folder!).\n\n"
                                  "For \"No such file or folder!\" (nowhere): check the name\n\n");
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
    run_result r = run_program({"env", "--ignore-signal=CHLD", batch}, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner + "a.wav: Done!\nb.wav: Done!\n\n2 converted, 0 refused.\n\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "b.GSM"), records);
  }
  // Also with SIGCHLD ignored, which would leave no way to learn how a conversion ended.
  for (const std::vector<std::string> &start :
       {std::vector<std::string>{"prlimit", "--fsize=1000", batch},
        std::vector<std::string>{"env", "--ignore-signal=CHLD", "prlimit", "--fsize=1000",
                                 batch}}) {
    temp_dir dir;
    write_file(dir / "big.wav", mono);
    write_file(dir / "big.GSM", {1, 2, 3});
    run_result r = run_program(start, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner +
                         "big.wav: Ended by SIGXFSZ (File size limit exceeded)! The earlier "
                         "output is kept.\n\n0 converted, "
                         "1 refused (1 Ended by SIGXFSZ (File size limit exceeded)!).\n\n")
        << start[0];
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "big.GSM"), (bytes{1, 2, 3}));
  }
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  const int at_once = std::min(CPU_COUNT(&usable), 64);
  {
    // Waiting itself failing: the conversions begun are told as lost, those never begun as not
    // run. (The converter here only waits to be let go, touching nothing.)
    temp_dir dir;
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
    const std::string script = "#!/bin/sh\nbin=$(dirname \"$0\")\n"
                               "while [ ! -e \"$bin/go\" ]; do sleep 0.01; done\n"
                               ": > \"$bin/ended.$1\"\n";
    write_file(dir / "bin/tunskel", bytes(script.begin(), script.end()));
    chmod((dir / "bin/tunskel").c_str(), 0755);
    for (int i = 0; i < at_once + 2; ++i)
      write_file(dir / ("p" + std::to_string(100 + i) + ".wav"), mono);
    const run_result r = run_program({dir / "bin/tunskel-batch"},
                                     {.dir = dir.path.string(), .faults = {.fail_poll = true}});
    write_file(dir / "bin/go", {});
    std::string lines;
    for (int i = 0; i < at_once + 2; ++i)
      lines += "p" + std::to_string(100 + i) + ".wav: Not converted: " +
               (i < at_once ? "how the conversion ended was lost!\n"
                            : "the converter could not be run!\n");
    EXPECT_TRUE(r.out.starts_with(batch_banner + lines)) << r.out;
    EXPECT_EQ(r.status, 1);
    for (int i = 0; i < 1000 && folder_names(dir / "bin").size() < 3u + at_once; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(folder_names(dir / "bin").size(), 3u + at_once);
  }
  temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  // A converter that takes itself away once the runs the batch starts at first have all begun
  // and the first is done; none of them ends before that, so every later start fails.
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
  run_result r = run_program({dir / "bin/tunskel-batch"}, {.dir = dir.path.string()});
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

// The batch runs the converter that was installed beside it; without one each file says so, and
// the batch says why.
TEST(batch, without_its_converter) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  write_file(dir / "a.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  run_result r = run_program({dir / "bin/tunskel-batch", "a.wav"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "a.wav: Not converted: the converter could not be run!\n" +
                       "Can't run the converter " + (dir / "bin/tunskel") + "!\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(dir / "a.GSM"));
}

// Started through a link, the batch runs the converter beside the file it is, not one beside the
// link (which anyone may have put there), also where its path is as long as a path can be: 4095
// bytes.
TEST(batch, started_through_a_link_it_runs_the_converter_beside_itself) {
  temp_dir dir;
  write_file(dir / "a.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  std::filesystem::create_directory(dir / "link");
  const std::string planted = "#!/bin/sh\n: > planted-ran\n";
  write_file(dir / "link/tunskel", bytes(planted.begin(), planted.end()));
  chmod((dir / "link/tunskel").c_str(), 0755);
  const std::string name = "/tunskel-batch";
  for (const bool longest : {false, true}) {
    std::string folder = dir / (longest ? "long" : "short");
    if (longest) {
      // Folders of 200-byte names, then one of the length that is left.
      const std::size_t wanted = 4095 - name.size();
      while (wanted - folder.size() > 202)
        folder += "/" + std::string(200, 'd');
      folder += "/" + std::string(wanted - folder.size() - 1, 'e');
      ASSERT_EQ((folder + name).size(), 4095u);
    }
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(batch, folder + name);
    std::filesystem::copy_file(tunskel, folder + "/tunskel");
    std::filesystem::remove(dir / "link/tunskel-batch");
    std::filesystem::create_symlink(folder + name, dir / "link/tunskel-batch");
    std::filesystem::remove(dir / "a.GSM");
    const run_result r =
        run_program({dir / "link/tunskel-batch", "a.wav"}, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner + "a.wav: Done!\n\n1 converted, 0 refused.\n\n")
        << (folder + name).size();
    EXPECT_FALSE(exists(dir / "planted-ran")) << (folder + name).size();
  }
}

// Without /proc (a chroot, a container) the converter is still the one beside the batch, found by
// the path the batch was started by or through PATH, never a program of that name in the current
// folder, which anyone may have put in a shared folder; and an output under -o is still made.
TEST(batch, the_converter_is_never_taken_from_the_current_folder) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a mount namespace needs root";
  if (TUNSKEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers read their settings and report leaks through /proc";
  temp_dir dir;
  write_file(dir / "a.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  const std::string planted = "#!/bin/sh\n: > planted-ran\n";
  for (const char *name : {"tunskel", "tunskel-batch"}) {
    write_file(dir / name, bytes(planted.begin(), planted.end()));
    chmod((dir / name).c_str(), 0755);
  }
  std::filesystem::create_directory(dir / "empty");
  const std::string folder = std::filesystem::path(batch).parent_path().string();
  const std::string done = "a.wav: Done!\n\n1 converted, 0 refused.\n\n";
  const struct {
    std::string start;
    std::string said;
    int status;
  } starts[] = {
      // Found nowhere but in the current folder: no converter at all.
      {"PATH=. exec -a tunskel-batch " + batch,
       "Can't find the folder this program is in, where the converter is!\n\n", 1},
      {batch, done, 0},
      {"PATH=.:" + folder + " exec -a tunskel-batch " + batch, done, 0},
      // The first folder of PATH that has the batch: not one before it without it, nor
      // one after it with a planted one.
      {"PATH=" + (dir / "empty") + ":" + folder + " exec -a tunskel-batch " + batch, done, 0},
      {"PATH=" + folder + ":" + dir.path.string() + " exec -a tunskel-batch " + batch, done, 0}};
  for (const auto &[start, said, status] : starts) {
    std::filesystem::remove(dir / "a.GSM");
    const run_result r =
        run_program({"unshare", "-m", "bash", "-c", "mount -t tmpfs none /proc && " + start},
                    {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner + said) << start;
    EXPECT_EQ(r.status, status) << start;
    EXPECT_FALSE(exists(dir / "planted-ran")) << start;
  }
  // Where the output's open folder cannot be named (/proc/self/fd), its path is given, from the
  // root as the conversion starts in another folder.
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::copy_file(dir / "a.wav", dir / "sub/a.wav");
  const run_result r = run_program(
      {"unshare", "-m", "bash", "-c", "mount -t tmpfs none /proc && exec \"$0\" -o out sub", batch},
      {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "sub/a.wav: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(read_file(dir / "out/a.GSM"), read_file(dir / "a.GSM"));
}

// The conversions never wait on a FIFO: one planted as an output, or one that an input became
// after the plan, is refused at once. And what a conversion prints is read as it comes, so that
// however much it prints (a growing input's percentages), neither waits for the other.
TEST(batch, nothing_makes_a_conversion_wait) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  write_file(dir / "x.wav", mono);
  ASSERT_EQ(mkfifo((dir / "x.GSM").c_str(), 0644), 0);
  // Nor is it opened for a look at what it holds, for the advice: a program waiting to write into
  // it (a thread here) is still waiting afterwards, and is let go only by a reader of its own.
  std::atomic<bool> writer_opened{false};
  std::atomic<pid_t> writer_id{0};
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  std::thread writer([&] {
    writer_id = gettid();
    const int fd = open((dir / "x.GSM").c_str(), O_WRONLY | O_CLOEXEC);
    writer_opened = true;
    char c = 0;
    (void)!read(go[0], &c, 1);
    if (fd >= 0)
      close(fd);
  });
  // Asleep, in its open or, once that returned, in its read.
  const auto writer_asleep = [&] {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream stat_file("/proc/self/task/" + std::to_string(writer_id.load()) + "/stat");
      std::string id, command, state;
      stat_file >> id >> command >> state;
      if (writer_id != 0 && state == "S")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  EXPECT_TRUE(writer_asleep()) << "the writer never waited";
  run_result r = run_program({"timeout", "60", batch, "x.wav"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "x.wav: Can't create outfile!\n\n0 converted, 1 refused (1 "
                                  "Can't create outfile!).\n\nFor \"Can't create outfile!\" "
                                  "(x.GSM): give another output name or folder\n\n");
  EXPECT_TRUE(writer_asleep()) << "the writer never slept again";
  EXPECT_FALSE(writer_opened) << "the batch opened the FIFO";
  const int reader = open((dir / "x.GSM").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(write(go[1], "x", 1), 1);
  writer.join();
  EXPECT_TRUE(writer_opened);
  close(reader);
  close(go[0]);
  close(go[1]);
  ASSERT_EQ(mkfifo((dir / "late.wav").c_str(), 0644), 0);
  // Told so by its parent, as the batch tells it (a shell here, which starts it as a child).
  r = run_program({"timeout", "60", "sh", "-c",
                   "TUNSKEL_FROM_BATCH=$$ \"$0\" late.wav late.gsm; exit $?", tunskel},
                  {.dir = dir.path.string()});
  EXPECT_EQ(r.out, names("late.wav", "late.gsm") + "Can't open infile!\n\n");
  EXPECT_EQ(r.status, 1);
  // A stand-in for the converter that prints 3 MB before its messages, more than a pipe holds.
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  const std::string chatty =
      "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\0' ' '\n"
      "printf 'Converting: %s\\n        to: %s\\n\\nDone!\\n\\n' \"$1\" \"$2\"\n";
  write_file(dir / "bin/tunskel", bytes(chatty.begin(), chatty.end()));
  chmod((dir / "bin/tunskel").c_str(), 0755);
  r = run_program({"timeout", "60", dir / "bin/tunskel-batch", "x.wav"},
                  {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "x.wav: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
}

// The batch's setting counts only as the batch gives it, naming the conversion's parent: set by
// hand to anything else, the converter runs as without it (it waits for a FIFO's writer, and ends
// of itself), and the batch neither takes it nor passes it on, giving its conversions its own once.
TEST(batch, a_batch_setting_set_by_hand_changes_nothing) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(mono).output.value();
  temp_dir dir;
  write_file(dir / "source", mono);
  // As the shell writes them: the parent's number itself only in forms the batch never gives
  // (a leading zero or sign or space, more after it, 2^32 more).
  for (const std::string value : {"1", "999999999", "0", "-1", "12x", "''", "0$PPID", "+$PPID",
                                  "' '$PPID", "${PPID}x", "$((4294967296 + PPID))"}) {
    std::filesystem::remove(dir / "in.wav");
    std::filesystem::remove(dir / "out.gsm");
    ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0);
    const run_result r =
        run_program({"timeout", "60", "sh", "-c",
                     "export TUNSKEL_FROM_BATCH=" + value +
                         "; timeout 20 sh -c 'cat source > in.wav' > /dev/null & exec \"$0\" "
                         "in.wav out.gsm",
                     tunskel},
                    {.dir = dir.path.string()});
    EXPECT_EQ(r.status, 0) << value << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with("Done!\n\n")) << value << "\n" << r.out;
    EXPECT_EQ(read_file(dir / "out.gsm"), records) << value;
  }
  // A stand-in converter that tells how many settings it was started with (a shell keeps one) and
  // whether the one names its parent, the batch.
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  const std::string teller =
      "#!/bin/sh\nn=$(tr '\\0' '\\n' < /proc/$$/environ | grep -c '^TUNSKEL_FROM_BATCH=')\n"
      "[ \"$TUNSKEL_FROM_BATCH\" = \"$PPID\" ] && mine=parent || mine=other\n"
      "printf 'Converting: %s\\n        to: %s\\n\\n%s %s\\n\\n' \"$1\" \"$2\" \"$n\" \"$mine\"\n";
  write_file(dir / "bin/tunskel", bytes(teller.begin(), teller.end()));
  chmod((dir / "bin/tunskel").c_str(), 0755);
  write_file(dir / "a.wav", mono);
  for (const std::string value : {"999999999", "1"}) {
    const run_result r =
        run_program({dir / "bin/tunskel-batch", "a.wav"},
                    {.dir = dir.path.string(), .env = {"TUNSKEL_FROM_BATCH=" + value}});
    EXPECT_EQ(r.out, batch_banner + "a.wav: 1 parent\n\n1 converted, 0 refused.\n\n") << value;
    // And the real converter, started by the batch, converts.
    std::filesystem::remove(dir / "a.GSM");
    const run_result real = run_program(
        {batch, "a.wav"}, {.dir = dir.path.string(), .env = {"TUNSKEL_FROM_BATCH=" + value}});
    EXPECT_EQ(real.out, batch_banner + "a.wav: Done!\n\n1 converted, 0 refused.\n\n") << value;
    EXPECT_EQ(real.status, 0) << value;
    EXPECT_EQ(read_file(dir / "a.GSM"), records) << value;
  }
}

// The setting is the parent's number as the batch writes it, whatever its first digit; checked in
// a process namespace of its own, whose first process is 1 and whose shells started in turn take
// the next numbers, so that the parent's number can be chosen. A batch's conversion refuses a FIFO
// at once; any other run waits for its writer.
TEST(batch, the_setting_names_the_parent_by_its_number) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a process namespace needs root";
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  write_file(dir / "source", mono);
  const struct {
    std::string setting;
    int parent;
    bool batch;
  } rows[] = {{"unset TUNSKEL_FROM_BATCH", 1, false},
              {"export TUNSKEL_FROM_BATCH=1x", 1, false},
              {"export TUNSKEL_FROM_BATCH=1", 1, true},
              {"export TUNSKEL_FROM_BATCH=9", 9, true}};
  for (const auto &[setting, parent, batch] : rows) {
    const std::string what = std::to_string(parent) + ", " + setting;
    std::filesystem::remove(dir / "in.wav");
    std::filesystem::remove(dir / "out.gsm");
    ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0);
    const std::string writer = batch ? "" : "timeout 20 sh -c 'cat source > in.wav' > /dev/null & ";
    const std::string run = parent == 1
                                ? "\"$0\" in.wav out.gsm; exit $?"
                                : "while :; do sh -c '[ $$ -lt " + std::to_string(parent) +
                                      " ] && exit 3; \"$0\" in.wav out.gsm; exit $?' \"$0\"; s=$?; "
                                      "[ $s = 3 ] || exit $s; done";
    const run_result r = run_program({"timeout", "30", "unshare", "--pid", "--fork", "--kill-child",
                                      "sh", "-c", setting + "; " + writer + run, tunskel},
                                     {.dir = dir.path.string()});
    if (batch) {
      EXPECT_EQ(r.out, names("in.wav", "out.gsm") + "Can't open infile!\n\n") << what;
      EXPECT_EQ(r.status, 1) << what;
    } else {
      EXPECT_TRUE(r.out.ends_with("Done!\n\n")) << what << "\n" << r.out;
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_EQ(read_file(dir / "out.gsm"), reference_convert(mono).output) << what;
    }
  }
}

// What a conversion writes to standard error (the loader's reports, the C library's) reaches the
// batch's, also where the output's folder is passed on to it as a descriptor.
TEST(batch, a_conversion_keeps_the_batch_s_standard_error) {
  temp_dir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "sub");
  write_file(dir / "sub/a.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  const std::string reporter =
      "#!/bin/sh\necho 'a report' >&2\n"
      "printf 'Converting: %s\\n        to: %s\\n\\nDone!\\n\\n' \"$1\" \"$2\"\n";
  write_file(dir / "bin/tunskel", bytes(reporter.begin(), reporter.end()));
  chmod((dir / "bin/tunskel").c_str(), 0755);
  // Also after a folder named through a link that is not followed (it has a second hard link, in
  // a folder where anyone may make names), whose refusal closes nothing else: its standard input,
  // named, is still there.
  std::filesystem::create_directories(dir / "spool");
  chmod((dir / "spool").c_str(), 01777);
  ASSERT_EQ(symlink("../sub", (dir / "spool/l").c_str()), 0);
  ASSERT_EQ(link((dir / "spool/l").c_str(), (dir / "spool/l-too").c_str()), 0);
  write_file(dir / "c.wav", wav_file({}, pcm16_bytes(test_samples(800, 8000))));
  const run_result r =
      run_program({"sh", "-c", "exec \"$0\" -o out spool/l sub /dev/stdin < c.wav 2> errors",
                   dir / "bin/tunskel-batch"},
                  {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner +
                       "/dev/stdin: Done!\nspool/l: Can't read this folder!\nsub/a.wav: "
                       "Done!\n\n2 converted, 1 refused (1 Can't read this folder!).\n\nFor "
                       "\"Can't read this folder!\" (spool/l): give the batch's user the right to "
                       "read and enter it (and to write in it, for outputs beside the inputs), or "
                       "convert it as its owner\n\n");
  const bytes errors = read_file(dir / "errors");
  EXPECT_EQ(std::string(errors.begin(), errors.end()), "a report\na report\n");
}

// What a conversion is started with, told by a stand-in converter that writes its output and
// says so as its closing message: the output's name as it can open it (the bare name in its own
// folder, the passed folder's under -o), the batch's setting once and every other setting, even
// one whose name begins as the batch's (and goes on with a control character); every signal at its
// default and none blocked, whatever the batch's caller ignores; and, while it runs alone (one
// core), no descriptor left in the batch that it did not inherit but the pipe of this conversion's
// messages, also after a start that failed. What it prints is taken whole, however little each
// read of it gets.
TEST(batch, a_conversion_is_started_with_its_names_settings_and_signals) {
  temp_dir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  const std::string teller =
      "#!/bin/sh\nprintf x > \"$2\"\n"
      "env=$(tr '\\0' '\\n' < /proc/$$/environ)\n"
      "n=$(printf '%s\\n' \"$env\" | grep -c '^TUNSKEL_FROM_BATCH=')\n"
      "kept=$(printf '%s\\n' \"$env\" | grep -c "
      "'^TUNSKEL_FROM_BATCX=1$\\|^TUNSKEL_FROM_BATCHES=2$\\|^TUNSKEL_FROM_BATCH.=3$')\n"
      "ignored=$(sed -n 's/^SigIgn:\\t/0x/p' /proc/$$/status)\n"
      "blocked=$(sed -n 's/^SigBlk:\\t/0x/p' /proc/$$/status)\n"
      "p() { ls -l /proc/$1/fd | sed -n 's/.*-> pipe:/p/p' | sort -u; }\n"
      "pipes=$(p $PPID | grep -cvxF \"$(p $(sed -n 's/^PPid:\\t//p' /proc/$PPID/status))\")\n"
      "printf 'Converting: %s\\n        to: %s\\n\\n%s; settings %s %s; ignored %s, blocked %s; "
      "pipes %s\\n\\n' \"$1\" \"$2\" \"$2\" \"$n\" \"$kept\" $((ignored & 0x5006)) $((blocked)) "
      "\"$pipes\"\n";
  write_file(dir / "bin/tunskel", bytes(teller.begin(), teller.end()));
  chmod((dir / "bin/tunskel").c_str(), 0755);
  write_file(dir / "a.wav", {1});
  write_file(dir / "sub/b.wav", {2});
  const std::string told = "; settings 1 3; ignored 0, blocked 0; pipes 1\n";
  const std::string not_run = "Not converted: the converter could not be run!";
  const std::vector<std::string> fail_first_start = shim_environment(
      {.faults = {.fail_call = "posix_spawn", .fail_errno = EACCES, .read_at_most = 1}});
  const struct {
    std::vector<std::string> args;
    std::string lines;
  } runs[] = {
      {{"a.wav", "sub"}, "a.wav: a.GSM" + told + "sub/b.wav: b.GSM" + told},
      {{"-o", "out", "a.wav", "sub"},
       "a.wav: /proc/self/fd/3/a.GSM" + told + "sub/b.wav: /proc/self/fd/3/b.GSM" + told},
      {{"a.wav", "sub"}, "a.wav: " + not_run + "\nsub/b.wav: b.GSM" + told},
  };
  const std::string cpu = std::to_string(sched_getcpu());
  for (const auto &[args, lines] : runs) {
    for (const char *made : {"a.GSM", "sub/b.GSM", "out"})
      std::filesystem::remove_all(dir / made);
    // Through env, which passes on any setting as it is (a shell keeps only those it can name).
    std::vector<std::string> argv = {"taskset",
                                     "-c",
                                     cpu,
                                     "sh",
                                     "-c",
                                     "trap '' INT QUIT PIPE TERM && exec env \"$@\"",
                                     "sh",
                                     "TUNSKEL_FROM_BATCH=1",
                                     "TUNSKEL_FROM_BATCX=1",
                                     "TUNSKEL_FROM_BATCHES=2",
                                     "TUNSKEL_FROM_BATCH\x01=3"};
    const bool failed_start = lines.starts_with("a.wav: " + not_run);
    if (failed_start)
      argv.insert(argv.end(), fail_first_start.begin(), fail_first_start.end());
    argv.push_back("bin/tunskel-batch");
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_program(argv, {.dir = dir.path.string()});
    EXPECT_TRUE(
        r.out.starts_with(batch_banner + lines + "\n" +
                          (failed_start ? "1 converted, 1 refused" : "2 converted, 0 refused")))
        << r.out;
    const bool under_out = args[0] == "-o";
    EXPECT_EQ(exists(dir / (under_out ? "out/a.GSM" : "a.GSM")), !failed_start) << r.out;
    EXPECT_EQ(read_file(dir / (under_out ? "out/b.GSM" : "sub/b.GSM")), bytes{'x'}) << r.out;
  }
}

// A conversion whose batch died before the conversion could see it (its parent is another by then,
// its messages' pipe unread) names no output: it ends as the batch's death ends it. Here the
// setting names a process that is not its parent, and the pipe's reader is gone before the input
// is all there.
TEST(batch, a_conversion_whose_batch_is_gone_names_no_output) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0644), 0);
  child run = start_program(
      {tunskel, "in.wav", "out.gsm"},
      {.dir = dir.path.string(), .env = {"TUNSKEL_FROM_BATCH=1"}, .default_signals = true});
  const int feed = open((dir / "in.wav").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(write(feed, mono.data(), 100), 100);
  child::close_end(run.output); // the batch is gone
  ASSERT_EQ(write(feed, mono.data() + 100, mono.size() - 100),
            static_cast<ssize_t>(mono.size() - 100));
  close(feed);
  const run_result r = wait_for(run);
  EXPECT_EQ(r.signal, SIGTERM) << r.status;
  EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{"in.wav"});
}

// A name that holds a line end and a fake closing message forges no line, to a pipe or a file.
TEST(batch, names_cannot_forge_lines) {
  temp_dir dir;
  write_file(dir / "a\ncritical.wav: Done!\nz.wav", {'R', 'I', 'F', 'F'});
  const run_result r = run_program({batch}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out,
            batch_banner +
                "'a'$'\\012''critical.wav: Done!'$'\\012''z.wav': Can't read WAV header!\n"
                "\n0 converted, 1 refused (1 Can't read WAV header!).\n\nFor \"Can't read WAV "
                "header!\" ('a'$'\\012''critical.wav: Done!'$'\\012''z.wav'): the file is cut "
                "short: make or copy it again\n\n");
  EXPECT_EQ(r.status, 1);
}

TEST(batch, help_and_version) {
  temp_dir dir;
  for (const char *arg : {"-h", "--help", "/?"}) {
    run_result r = run_program({batch, arg}, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner + "Usage: tunskel-batch [-o FOLDER] [FOLDER|FILE]...\n\n") << arg;
    EXPECT_EQ(r.status, 1);
  }
  run_result r = run_program({batch, "--version"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "Version " TUNSKEL_VERSION "\n\n");
  EXPECT_EQ(r.status, 0);
  r = run_program({batch, "--version", "prompts"},
                  {.dir = dir.path.string()}); // alone, or no option
  EXPECT_EQ(r.out, batch_banner + "Usage: tunskel-batch [-o FOLDER] [FOLDER|FILE]...\n\n");
  EXPECT_EQ(r.status, 1);
  r = run_program({batch}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "No WAV files found.\n\n");
  EXPECT_EQ(r.status, 0);
  // An option that names no file is a usage error; "-" alone, and a file whose name starts with
  // '-', are names.
  r = run_program({batch, "-x"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "Usage: tunskel-batch [-o FOLDER] [FOLDER|FILE]...\n\n");
  EXPECT_EQ(r.status, 1);
  r = run_program({batch, "-"}, {.dir = dir.path.string()});
  EXPECT_TRUE(r.out.starts_with(batch_banner + "-: No such file or folder!\n")) << r.out;
  EXPECT_EQ(r.status, 1);
  write_file(dir / "-y.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  r = run_program({batch, "-y.wav"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "-y.wav: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
}

// True while `sig` waits to be taken by the process `pid` (two of one kind would be one).
bool signal_pending(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::string mask;
  bool pending = false;
  while (status >> key) {
    if (key == "SigPnd:" || key == "ShdPnd:") {
      status >> mask;
      pending = pending || ((std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1) != 0;
    }
  }
  return pending;
}

// Ended by a signal to itself, or to its whole process group as Ctrl-C sends it, while its
// conversions are making their outputs (each held there for 3 s by the fault shim, the signal
// waiting until its output is armed), a batch leaves no output at all, and it dies of the signal.
// Asked by the user (SIGINT, SIGTERM, SIGHUP), it first reports: a line for every file whose
// conversion ended, each stopped one saying what became of its earlier output, one line counting
// those never started, and the summary. Asked twice, it ends at once.
TEST(batch, an_interrupted_batch_leaves_nothing_partial_and_earlier_outputs_whole) {
  const bytes file = stereo_44k(44100);
  // To the batch alone, to its group, to the batch alone with SIGTERM left ignored by its caller
  // (the conversions are sent the same signal, at its default for them), SIGHUP, twice, and
  // SIGKILL; and on one core, with one file left unstarted and with none.
  const struct {
    int sig;
    int ignored;
    bool group;
    bool twice;
    bool one_core = false;
    int files = 40;
  } cases[] = {
      {SIGTERM, 0, false, false},
      {SIGINT, 0, true, false},
      {SIGINT, SIGTERM, false, false},
      {SIGHUP, 0, false, false},
      {SIGINT, 0, true, true},
      // which no batch can pass on: its conversions end with it, whatever it was left ignoring
      {SIGKILL, SIGTERM, false, false},
      {SIGINT, 0, false, false, true, 2},
      {SIGINT, 0, false, false, true, 1}};
  for (const auto &[sig, ignored, group, twice, one_core, files] : cases) {
    const std::string what = std::string(strsignal(sig)) + (twice ? ", twice" : "");
    temp_dir dir;
    temp_dir logs;
    // A re-run: half the files have earlier outputs, which must stay as they were.
    // One refused before anything starts, whose line is out at once, and one refused as it is
    // about to start (its earlier output has another hard link, in a folder its group may write).
    ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0644), 0);
    chmod(dir.path.c_str(), 0775);
    write_file(dir / "a.wav", file);
    write_file(dir / "a.GSM", {7});
    ASSERT_EQ(link((dir / "a.GSM").c_str(), (dir / "a-link").c_str()), 0);
    for (int i = 0; i < files; ++i) {
      write_file(dir / ("p" + std::to_string(i) + ".wav"), file);
      if (i % 2 == 0)
        write_file(dir / ("p" + std::to_string(i) + ".GSM"), {1, 2, static_cast<unsigned char>(i)});
    }
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(sched_getcpu(), &first);
    // The first conversion is held as it opens its output, until the test lets it go.
    const run_options o = {
        .dir = dir.path.string(),
        .output = {stream::file, logs / "log"},
        .faults = {.slow_create = "1", .slow_create_ms = 3000},
        .pause = {.at = pause_point::after_opening, .name = "p0.GSM", .folder = dir.path.string()},
        .own_group = true,
        .default_signals = true,
        .ignored = ignored,
        .cpus = one_core ? std::optional(first) : std::nullopt};
    child run = start_program({batch}, o);
    const pid_t pid = run.pid;
    // Once the first conversion is opening its output, with interruptions held.
    EXPECT_TRUE(wait_for_pause(o.pause)) << what;
    kill(group ? -pid : pid, sig);
    if (twice) { // once the first is taken, while that conversion holds on and the batch waits
      for (int i = 0; i < 10000 && signal_pending(pid, sig); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      kill(group ? -pid : pid, sig);
    }
    // As the batch ends of the second, once it has had the time to.
    run_result r = twice ? wait_for(run, std::chrono::seconds(1), false) : run_result{};
    release_pause(o.pause);
    if (!r.ended) // a failure, not a hang
      r = wait_for(run, std::chrono::seconds(twice ? 29 : 30));
    EXPECT_TRUE(r.ended && r.signal == sig) << what << ": the batch did not end of the signal";
    // The conversions end once their outputs are armed; none may be left running.
    for (int i = 0; i < 1000 && kill(-pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(-pid, 0), 0) << "conversions still running";
    for (const auto &entry : std::filesystem::directory_iterator(dir.path)) {
      const std::string stem = entry.path().stem().string();
      if (entry.path().extension() == ".wav" || stem[0] != 'p')
        continue;
      ASSERT_EQ(entry.path().extension(), ".GSM") << entry.path() << " left behind, " << what;
      const int i = std::stoi(stem.substr(1));
      EXPECT_EQ(i % 2, 0) << entry.path() << " left behind, " << what;
      EXPECT_EQ(read_file(entry.path()), (bytes{1, 2, static_cast<unsigned char>(i)}))
          << entry.path();
    }
    EXPECT_EQ(read_file(dir / "a.GSM"), bytes{7}) << what;
    const bytes printed = read_file(logs / "log");
    const std::string report(printed.begin(), printed.end());
    if (twice) { // at once, while the conversions it stopped are still giving their outputs up
      EXPECT_EQ(report.find(" converted, "), std::string::npos) << what << "\n" << report;
    }
    if (sig != SIGKILL) { // what it printed before reached the log
      EXPECT_NE(report.find("\nfifo.wav: Not converted: a FIFO, not a file!\n"), std::string::npos)
          << what << "\n"
          << report;
    }
    if (sig == SIGKILL || twice)
      continue;
    // Every file is accounted for: a line of its own, in name order, or the count of those never
    // started; then the summary.
    std::istringstream log(report);
    std::string line;
    std::vector<std::string> named;
    int stopped = 0;
    int unstarted = 0;
    bool summary = false;
    while (std::getline(log, line)) {
      const std::size_t colon = line.find(".wav: ");
      if (colon != std::string::npos && line[0] == 'p') {
        const int i = std::stoi(line.substr(1, colon - 1));
        named.push_back(line.substr(0, colon + 4));
        EXPECT_EQ(line.substr(colon + 6), i % 2 == 0 ? "Stopped: the earlier output is kept."
                                                     : "Stopped: nothing was made.")
            << what;
        ++stopped;
      } else if (line.starts_with("Stopped before they were started: ")) {
        unstarted = std::stoi(line.substr(34));
        EXPECT_GT(unstarted, 1) << what << "\n" << report;
      } else if (line == "Stopped before it was started: 1 file.") {
        unstarted = 1;
      } else if (line.starts_with("0 converted, " + std::to_string(files + 2) + " refused (")) {
        summary = true;
      }
    }
    EXPECT_TRUE(std::is_sorted(named.begin(), named.end())) << what;
    EXPECT_GT(stopped, 0) << what;
    EXPECT_EQ(stopped + unstarted, files) << what << "\n" << report;
    EXPECT_TRUE(summary) << what << "\n" << report;
    // The summary counts those never started as such.
    EXPECT_EQ(report.find(std::to_string(unstarted) + " Not started!") != std::string::npos,
              unstarted > 0)
        << what << "\n"
        << report;
    if (one_core) {
      EXPECT_EQ(unstarted, files - 1) << what << "\n" << report;
    }
  }
}

namespace {

// Makes a socket named `name`, which nothing listens on once the test has it.
void make_socket(const std::string &name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << name;
  close(fd);
}

} // namespace

// A conversion held up (the fault shim holds it once it has opened its earlier output) holds up no
// other: on two cores the next file converts and ends meanwhile, and the batch takes it, then
// sleeps until the held one prints. The held one is still stopped: interrupted then, it gives its
// output up, and the batch tells it and dies of the signal.
TEST(batch, a_held_conversion_holds_up_no_other_and_is_still_stopped) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  if (CPU_COUNT(&usable) < 2)
    GTEST_SKIP() << "two conversions at once need two cores";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &usable)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  temp_dir logs;
  write_file(dir / "a.wav", mono);
  write_file(dir / "a.GSM", {7});
  write_file(dir / "b.wav", mono);
  const run_options o = {
      .dir = dir.path.string(),
      .output = {stream::file, logs / "log"},
      .pause = {.at = pause_point::after_opening, .name = "a.GSM", .folder = dir.path.string()},
      .own_group = true,
      .default_signals = true,
      .cpus = two};
  child run = start_program({batch}, o);
  const pid_t pid = run.pid;
  // The batch's children, as the kernel lists them.
  const auto children = [pid] {
    std::ifstream listed("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
    std::vector<std::string> pids;
    for (std::string child; listed >> child;)
      pids.push_back(child);
    return pids;
  };
  bool taken = false;
  // Within the 10 s that the shim holds a conversion at most.
  for (int i = 0; i < 9000 && !taken; ++i) {
    taken = exists(o.pause.marker()) && exists(dir / "b.GSM") && children().size() == 1;
    if (!taken)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(taken) << "b.wav did not convert and end while a.wav was held";
  // And while nothing prints, the batch sleeps until something does: once it has told b.wav and
  // gone to sleep (nothing else can wake it), it stays asleep.
  const auto state_of_batch = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.substr(line.rfind(')') + 2, 1);
  };
  std::string state;
  for (int i = 0; i < 5000 && taken && (state = state_of_batch()) != "S"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 100 && state == "S"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = state_of_batch();
  }
  EXPECT_EQ(state, "S") << "the batch does not sleep while its conversions print nothing";
  // As a terminal interrupts: the whole group, so that the held conversion has the signal before
  // it is let go, however late the batch passes it on.
  kill(-pid, SIGINT);
  release_pause(o.pause);
  EXPECT_EQ(wait_for(run, std::chrono::seconds(30)).signal, SIGINT)
      << "the batch did not end of the signal";
  const bytes printed = read_file(logs / "log");
  EXPECT_TRUE(std::string(printed.begin(), printed.end())
                  .starts_with(batch_banner + "a.wav: Stopped: the earlier output is kept.\n" +
                               "b.wav: Done!\n\n1 converted, 1 refused (1 Stopped!).\n"))
      << std::string(printed.begin(), printed.end());
  EXPECT_EQ(read_file(dir / "a.GSM"), bytes{7});
  EXPECT_EQ(read_file(dir / "b.GSM"), reference_convert(mono).output.value());
}

// A conversion that has closed its messages is waited for until it ends, even through an
// interruption that comes meanwhile: a stand-in converter that says Done!, closes its output and
// runs on until it is stopped, which the interruption does, is told as stopped, not as converted;
// and the batch dies of that interruption, not of a signal its caller left blocked.
TEST(batch, a_conversion_is_waited_for_through_an_interruption) {
  temp_dir dir;
  temp_dir logs;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  const std::string lingering =
      "#!/bin/sh\nprintf 'Converting: %s\\n        to: %s\\n\\nDone!\\n\\n' \"$1\" \"$2\"\n"
      "exec >&-\n: > closed\nexec sleep 60\n";
  write_file(dir / "bin/tunskel", bytes(lingering.begin(), lingering.end()));
  chmod((dir / "bin/tunskel").c_str(), 0755);
  write_file(dir / "a.wav", {1});
  // Its caller blocks a signal, which stays so: the batch dies of the one it was stopped by.
  child run =
      start_program({dir / "bin/tunskel-batch", "a.wav"}, {.dir = dir.path.string(),
                                                           .output = {stream::file, logs / "log"},
                                                           .own_group = true,
                                                           .default_signals = true,
                                                           .blocked = SIGUSR1});
  const pid_t pid = run.pid;
  // Until the batch waits for the process itself, the messages' pipe closed.
  bool waiting = false;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    waiting = exists(dir / "closed") && call >> number && number == SYS_wait4;
    if (!waiting)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting) << "the batch was not seen waiting for its conversion";
  kill(pid, SIGUSR1);
  kill(pid, SIGINT);
  EXPECT_EQ(wait_for(run, std::chrono::seconds(30)).signal, SIGINT)
      << "the batch did not end of the signal";
  const bytes printed = read_file(logs / "log");
  EXPECT_TRUE(std::string(printed.begin(), printed.end())
                  .starts_with(batch_banner + "a.wav: Stopped: nothing was made.\n\n"))
      << std::string(printed.begin(), printed.end());
}

// A file refused as it is about to start has its line out before the next start, and with it
// the lines due after it, so that whatever ends the batch meanwhile they reach the log.
TEST(batch, a_refusal_is_told_before_the_next_start) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  chmod(dir.path.c_str(), 0775); // its group may write here, so a second hard link refuses
  write_file(dir / "a.wav", mono);
  write_file(dir / "a.GSM", {7});
  ASSERT_EQ(link((dir / "a.GSM").c_str(), (dir / "a-link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "b.wav").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "c");
  write_file(dir / "c/d.wav", mono);
  // Held as it opens c a second time (the walk, then c/d.wav's start), with the log looked at.
  std::string logged;
  const run_result r = run_program({"sh", "-c", "exec \"$0\" > log", batch},
                                   {.dir = dir.path.string(),
                                    .pause = {.at = pause_point::before_folder,
                                              .name = "c",
                                              .folder = dir.path.string(),
                                              .nth = 2,
                                              .action = [&] {
                                                const bytes log = read_file(dir / "log");
                                                logged.assign(log.begin(), log.end());
                                              }}});
  const std::string lines =
      batch_banner + "a.wav: Not converted: its output is a hard link to another user's file!\n" +
      "b.wav: Not converted: a FIFO, not a file!\n";
  EXPECT_EQ(logged, lines);
  const bytes log = read_file(dir / "log");
  EXPECT_EQ(std::string(log.begin(), log.end()).substr(0, lines.size() + 15),
            lines + "c/d.wav: Done!\n");
  EXPECT_EQ(r.status, 1);
}

// Every kind of entry a tree can hold, against what the batch prints and leaves: run by root, and
// by a user who may not read everything. Each entry has its line in name order, the summary counts
// them, and each output holds what the converter alone makes.
TEST(batch, every_entry_of_a_tree_has_its_line) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(mono).output.value();
  const bool root = geteuid() == 0;
  for (const bool as_root : {true, false}) {
    if (as_root != root && !root)
      continue; // a user cannot run the batch as root
    temp_dir dir;
    chmod(dir.path.c_str(), 0755);
    const std::string t = dir / "tree";
    std::filesystem::create_directories(t + "/locked");
    std::filesystem::create_directories(t + "/unentered");
    write_file(t + "/unentered/inside.wav", mono);
    std::filesystem::create_directories(t + "/folder.wav");
    std::filesystem::create_directories(dir / "outside");
    std::filesystem::create_directories(dir / "sealed");
    write_file(dir / "outside/real.wav", mono);
    write_file(t + "/good.wav", mono);
    write_file(t + "/locked/hidden.wav", mono);
    write_file(t + "/folder.wav/inner.wav", mono);
    write_file(t + "/unreadable.wav", mono);
    for (const char *name : {"two.wav", "two.WAV", "three.wav", "three.WAV", "three.Wav"})
      write_file(t + "/" + name, mono);
    ASSERT_EQ(mkfifo((t + "/fifo.wav").c_str(), 0644), 0);
    make_socket(t + "/socket.wav");
    ASSERT_EQ(symlink("nowhere.wav", (t + "/dangling.wav").c_str()), 0);
    ASSERT_EQ(symlink("loop.wav", (t + "/loop.wav").c_str()), 0);
    ASSERT_EQ(symlink("../outside/real.wav", (t + "/linked.wav").c_str()), 0);
    ASSERT_EQ(symlink("../outside/real.wav", (t + "/theirs.wav").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (t + "/folder-link").c_str()), 0);
    if (root) {
      ASSERT_EQ(mknod((t + "/device.wav").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    const uid_t nobody = 65534;
    const uid_t runner = as_root ? 0 : geteuid() == 0 ? nobody : geteuid();
    if (root) { // the tree is the runner's, but for one link of another user's
      ASSERT_EQ(shell("chown -R -h " + std::to_string(runner) + " '" + dir.path.string() + "'"), 0);
      ASSERT_EQ(lchown((t + "/theirs.wav").c_str(), as_root ? nobody : 0, 0), 0);
    }
    chmod((t + "/locked").c_str(), 0);
    chmod((dir / "sealed").c_str(), 0);
    chmod((t + "/unentered").c_str(), 0444); // read, not entered
    chmod((t + "/unreadable.wav").c_str(), 0);
    std::filesystem::create_directories(t + "/readonly");
    write_file(t + "/readonly/r.wav", mono);
    if (root) {
      ASSERT_EQ(shell("chown -R " + std::to_string(runner) + " '" + t + "/readonly'"), 0);
    }
    chmod((t + "/readonly").c_str(), 0555);
    const bool reads_all = as_root;
    std::vector<std::pair<std::string, std::string>> expected = {
        {"tree/dangling.wav", "Not converted: a link that leads nowhere!"},
        {"tree/fifo.wav", "Not converted: a FIFO, not a file!"},
        {"tree/folder-link", "Not followed: a link to a folder."},
        {"tree/folder.wav/inner.wav", "Done!"},
        {"tree/good.wav", "Done!"},
        {"tree/linked.wav", "Done!"},
        {"tree/loop.wav", "Not converted: a loop of links!"},
        {"tree/socket.wav", "Not converted: a socket, not a file!"},
        {"tree/theirs.wav", "Not followed: a link of another user's!"},
        {"tree/three.WAV", "Not converted: tree/three.Wav and tree/three.wav give the same "
                           "output, tree/three.GSM!"},
        {"tree/three.Wav", "Not converted: tree/three.WAV and tree/three.wav give the same "
                           "output, tree/three.GSM!"},
        {"tree/three.wav", "Not converted: tree/three.WAV and tree/three.Wav give the same "
                           "output, tree/three.GSM!"},
        {"tree/two.WAV", "Not converted: tree/two.wav gives the same output, tree/two.GSM!"},
        {"tree/two.wav", "Not converted: tree/two.WAV gives the same output, tree/two.GSM!"},
        {"tree/unreadable.wav", reads_all ? "Done!" : "Can't open infile!"},
        {"tree/readonly/r.wav", reads_all ? "Done!" : "Can't create outfile!"},
    };
    if (root)
      expected.emplace_back("tree/device.wav", "Not converted: a device, not a file!");
    // Named as well, a file that the walk reached is converted once.
    if (reads_all) {
      expected.emplace_back("tree/locked/hidden.wav", "Done!");
    } else {
      expected.emplace_back("tree/locked", "Can't read this folder!");
      expected.emplace_back("tree/locked/hidden.wav", "Can't look at this name!");
      expected.emplace_back("sealed", "Can't read this folder!");
    }
    if (reads_all)
      expected.emplace_back("tree/unentered/inside.wav", "Done!");
    else
      expected.emplace_back("tree/unentered", "Can't read this folder!");
    std::sort(expected.begin(), expected.end());
    std::string lines;
    int converted = 0;
    for (const auto &[input, said] : expected) {
      lines += input + ": " + said + "\n";
      converted += said == "Done!" ? 1 : 0;
    }
    const std::vector<std::string> argv = {batch, "tree", "sealed", "tree/locked/hidden.wav"};
    const run_result r = as_root ? run_program(argv, {.dir = dir.path.string()})
                                 : run_program(argv, {.dir = dir.path.string(), .user = nobody});
    const std::string what = as_root ? "as root" : "as a user";
    EXPECT_TRUE(r.out.starts_with(batch_banner + lines + "\n")) << what << "\n" << r.out;
    const int refused = static_cast<int>(expected.size()) - converted - 1; // the folder link
    EXPECT_NE(r.out.find("\n" + std::to_string(converted) + " converted, " +
                         std::to_string(refused) + " refused ("),
              std::string::npos)
        << what << "\n"
        << r.out;
    EXPECT_NE(r.out.find("; 1 link to a folder not followed.\n"), std::string::npos) << r.out;
    // The advice follows the cause: the right to read the input, to write in the folder.
    for (const char *advice :
         {"\nFor \"Can't open infile!\" (tree/unreadable.wav): the user running the "
          "conversion may not read it:",
          "\nFor \"Can't create outfile!\" (tree/readonly): the user running the conversion "
          "may not make files in this folder:",
          "\nFor \"Can't read this folder!\" (sealed, tree/locked, tree/unentered): give the "
          "batch's user the right to read and enter it",
          "\nFor \"Can't look at this name!\" (tree/locked/hidden.wav): check the disk or the "
          "network share, and the right to enter the folder it is in\n"})
      EXPECT_EQ(r.out.find(advice) != std::string::npos, !reads_all) << advice << "\n" << r.out;
    for (const char *advice :
         {"\nFor \"A link that leads nowhere!\" (tree/dangling.wav): mend or remove the link\n",
          "\nFor \"A loop of links!\" (tree/loop.wav): mend or remove the link\n"})
      EXPECT_NE(r.out.find(advice), std::string::npos) << advice << "\n" << r.out;
    EXPECT_EQ(r.status, 1) << what;
    for (const auto &[input, said] : expected) {
      const std::string output = dir / (input.substr(0, input.size() - 4) + ".GSM");
      if (said == "Done!") {
        EXPECT_EQ(read_file(output), records) << what << ": " << input;
      } else if (input.ends_with(".wav") || input.ends_with(".WAV") || input.ends_with(".Wav")) {
        EXPECT_FALSE(exists(output)) << what << ": " << input;
      }
    }
    chmod((t + "/locked").c_str(), 0755);
    chmod((dir / "sealed").c_str(), 0755);
    chmod((t + "/readonly").c_str(), 0755);
  }
}

// With -o, the outputs go under the folder named, mirroring each tree below the place it was
// found in, folders made as needed, the source left as it was (it may be read-only); clashes are
// judged on those names; an unknown option is a usage error.
TEST(batch, outputs_in_a_folder_of_their_own) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(mono).output.value();
  temp_dir dir;
  chmod(dir.path.c_str(), 0755);
  std::filesystem::create_directories(dir / "prompts/menu");
  std::filesystem::create_directories(dir / "other");
  write_file(dir / "prompts/menu/a.wav", mono);
  write_file(dir / "prompts/b.wav", mono);
  write_file(dir / "single.wav", mono);
  write_file(dir / "other/b.WAV", mono);
  if (geteuid() == 0) {
    ASSERT_EQ(shell("chown -R 65534 '" + dir.path.string() + "'"), 0);
  }
  ASSERT_EQ(shell("chmod -R a-w '" + (dir / "prompts") + "' '" + (dir / "single.wav") + "'"), 0);
  run_result r = run_program({batch, "-o", "out", "prompts", "single.wav"},
                             {.dir = dir.path.string(), .user = nobody});
  EXPECT_EQ(r.out, batch_banner + "prompts/b.wav: Done!\nprompts/menu/a.wav: Done!\n"
                                  "single.wav: Done!\n\n3 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
  for (const char *made : {"out/b.GSM", "out/menu/a.GSM", "out/single.GSM"})
    EXPECT_EQ(read_file(dir / made), records) << made;
  EXPECT_FALSE(exists(dir / "prompts/b.GSM"));
  EXPECT_FALSE(exists(dir / "prompts/menu/a.GSM"));
  // An output folder that cannot be made refuses its files, naming the folder that blocks it
  // once.
  r = run_program({batch, "-o", "prompts/made", "other/b.WAV", "single.wav"},
                  {.dir = dir.path.string(), .user = nobody});
  EXPECT_EQ(r.out, batch_banner + "other/b.WAV: Can't create outfile!\nsingle.wav: Can't create "
                                  "outfile!\n\n0 converted, 2 refused (2 "
                                  "Can't create outfile!).\n\nFor \"Can't create outfile!\" "
                                  "(prompts): the user running the conversion may not make files "
                                  "in this folder: give that user the right to write in it, or "
                                  "give another output folder (-o FOLDER to a batch)\n\n");
  EXPECT_EQ(r.status, 1);
  // One the user may write in but not enter is no link, and is what blocks its outputs.
  std::filesystem::create_directories(dir / "out7/menu");
  if (geteuid() == 0) {
    ASSERT_EQ(shell("chown -R 65534 '" + (dir / "out7") + "'"), 0);
  }
  chmod((dir / "out7/menu").c_str(), 0200);
  r = run_program({batch, "-o", "out7", "prompts"}, {.dir = dir.path.string(), .user = nobody});
  EXPECT_EQ(r.out, batch_banner + "prompts/b.wav: Done!\nprompts/menu/a.wav: Can't create "
                                  "outfile!\n\n1 converted, 1 refused (1 Can't create "
                                  "outfile!).\n\nFor \"Can't create outfile!\" (out7/menu): the "
                                  "user running the conversion may not make files in this folder: "
                                  "give that user the right to write in it, or give another output "
                                  "folder (-o FOLDER to a batch)\n\n");
  EXPECT_EQ(r.status, 1);
  chmod((dir / "out7/menu").c_str(), 0755);
  // Folders whose names end in a dot, a digit or a slash are joined to the outputs' names all the
  // same.
  for (const auto &[out, shown] : {std::pair<std::string, std::string>{"out20", "out20/"},
                                   {"out2.", "out2./"},
                                   {"out5/", "out5/"}}) {
    r = run_program({batch, "--output", out, "prompts", "other"},
                    {.dir = dir.path.string(), .user = nobody});
    EXPECT_NE(r.out.find("other/b.WAV: Not converted: prompts/b.wav gives the same output, " +
                         shown + "b.GSM!\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("prompts/menu/a.wav: Done!\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(dir / (shown + "b.GSM")));
    EXPECT_EQ(read_file(dir / (shown + "menu/a.GSM")), records) << out;
  }
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--quick", "prompts"}, {"prompts", "-o"}, {"-o", "", "prompts"}}) {
    std::vector<std::string> argv{batch};
    argv.insert(argv.end(), args.begin(), args.end());
    r = run_program(argv, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner + "Usage: tunskel-batch [-o FOLDER] [FOLDER|FILE]...\n\n");
    EXPECT_EQ(r.status, 1);
  }
  ASSERT_EQ(shell("chmod -R u+w '" + (dir / "prompts") + "'"), 0);
  // Only folders where an output lands are made: none for a folder of refusals, none at all when
  // nothing converts; a folder that was there already stays, even one that no output landed in.
  std::filesystem::create_directories(dir / "mixed/bad/deep/deeper");
  std::filesystem::create_directories(dir / "mixed/good");
  std::filesystem::create_directories(dir / "mixed/kept");
  std::filesystem::create_directories(dir / "out30/kept");
  write_file(dir / "mixed/bad/deep/deeper/x.wav", {1, 2, 3});
  write_file(dir / "mixed/bad/y.wav", {1, 2, 3});
  write_file(dir / "mixed/kept/z.wav", {1, 2, 3});
  write_file(dir / "mixed/good/a.wav", mono);
  // A folder is made with what the umask leaves of every right.
  r = run_program({"sh", "-c", "umask 022 && exec \"$0\" \"$@\"", batch, "-o", "out30", "mixed"},
                  {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(read_file(dir / "out30/good/a.GSM"), records);
  struct stat made {};
  ASSERT_EQ(stat((dir / "out30/good").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0755u);
  EXPECT_FALSE(exists(dir / "out30/bad")) << r.out;
  EXPECT_TRUE(exists(dir / "out30/kept"));
  r = run_program({batch, "-o", "out4/sub", "mixed/bad"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(exists(dir / "out4")) << r.out;
  // Nor is one removed that another process made between the batch's look and its making it:
  // held as it opens out6 to make out6/sub in (the second opening, after its try to open out6/sub).
  std::filesystem::create_directories(dir / "out6");
  r = run_program(
      {batch, "-o", "out6/sub", "mixed/bad/y.wav"},
      {.dir = dir.path.string(),
       .pause = {.at = pause_point::before_folder,
                 .name = "out6",
                 .folder = dir.path.string(),
                 .nth = 2,
                 .action = [&] { std::filesystem::create_directory(dir / "out6/sub"); }}});
  EXPECT_TRUE(r.paused);
  EXPECT_TRUE(r.out.starts_with(batch_banner + "mixed/bad/y.wav: Can't read WAV header!\n\n0 "
                                               "converted, 1 refused"))
      << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(dir / "out6/sub"));
}

// A link named on the command line is followed to its file wherever that is, on another file
// system too.
TEST(batch, a_link_named_leads_to_another_file_system) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  struct stat here {};
  struct stat there {};
  if (stat("/dev/shm", &there) != 0 || stat(dir.path.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char made[] = "/dev/shm/tunskel-test-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string far = made;
  write_file(far + "/a.wav", mono);
  EXPECT_EQ(symlink((far + "/a.wav").c_str(), (dir / "link.wav").c_str()), 0);
  const run_result r = run_program({batch, "link.wav"}, {.dir = dir.path.string()});
  std::filesystem::remove_all(far);
  EXPECT_EQ(r.out, batch_banner + "link.wav: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "link.GSM"), reference_convert(mono).output.value());
}

// A folder named by one of the system's own links, which lead to an open folder rather than a
// path, is walked where the link leads.
TEST(batch, a_folder_named_by_the_system_s_own_link_is_walked) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(mono).output.value();
  for (const auto &[command, shown] : std::vector<std::pair<std::string, std::string>>{
           {"cd sub && exec \"$0\" /proc/self/cwd", "/proc/self/cwd/a.wav"},
           {"exec \"$0\" /dev/fd/3 3< sub", "/dev/fd/3/a.wav"}}) {
    temp_dir dir;
    std::filesystem::create_directories(dir / "sub");
    write_file(dir / "sub/a.wav", mono);
    const run_result r = run_program({"sh", "-c", command, batch}, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner + shown + ": Done!\n\n1 converted, 0 refused.\n\n") << command;
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(read_file(dir / "sub/a.GSM"), records) << command;
  }
}

// A folder that a tree holds under several names (mounted there again) is one folder: each of its
// files converts once, under the first of those names in name order, whatever the order the
// system lists them in.
TEST(batch, a_folder_mounted_twice_in_a_tree_converts_once) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting needs root";
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  std::filesystem::create_directories(dir / "tree/m");
  write_file(dir / "tree/m/x.wav", mono);
  std::string mounts;
  for (const char *name : {"g", "z", "b", "a", "q", "e", "t", "c"}) {
    std::filesystem::create_directories(dir / ("tree/" + std::string(name)));
    mounts += std::string("mount --bind tree/m tree/") + name + " && ";
  }
  // In a mount namespace of its own, which ends with the batch.
  const std::vector<std::string> in_namespace = {"unshare", "--mount", "--propagation",
                                                 "private", "sh",      "-c"};
  std::vector<std::string> probe = in_namespace;
  probe.push_back(mounts + "true");
  if (run_program(probe, {.dir = dir.path.string()}).status != 0)
    GTEST_SKIP() << "no mount namespace to mount in";
  std::vector<std::string> argv = in_namespace;
  argv.insert(argv.end(), {mounts + "exec \"$0\" tree", batch});
  const run_result r = run_program(argv, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "tree/a/x.wav: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "tree/m/x.GSM"), reference_convert(mono).output.value());
  EXPECT_FALSE(exists(dir / "tree/a/x.GSM")); // the mount is gone with its namespace
}

// In a folder of another user's inside the tree, that user's links are not followed, as input or
// as output: a link as the output to a private file of root's leaves it as it was. One named on
// the command line is followed.
TEST(batch, another_user_s_links_in_a_tree_are_not_followed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  temp_dir dir;
  chmod(dir.path.c_str(), 0755);
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  std::filesystem::create_directories(dir / "tree/sub");
  write_file(dir / "private.GSM", {7, 7, 7});
  chmod((dir / "private.GSM").c_str(), 0600);
  write_file(dir / "secret.wav", mono);
  chmod((dir / "secret.wav").c_str(), 0600);
  write_file(dir / "tree/sub/x.wav", mono);
  ASSERT_EQ(symlink("../../private.GSM", (dir / "tree/sub/x.GSM").c_str()), 0);
  ASSERT_EQ(symlink("../../secret.wav", (dir / "tree/sub/evil.wav").c_str()), 0);
  ASSERT_EQ(symlink("secret.wav", (dir / "named.wav").c_str()), 0);
  ASSERT_EQ(shell("chown -R -h 65534 '" + (dir / "tree") + "' '" + (dir / "named.wav") + "'"), 0);
  run_result r = run_program({batch, "tree"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner +
                       "tree/sub/evil.wav: Not followed: a link of another user's!\n"
                       "tree/sub/x.wav: Can't create outfile!\n\n0 converted, 2 refused (1 Can't "
                       "create outfile!, 1 A link of another user's!).\n\nFor \"Can't create "
                       "outfile!\" (tree/sub/x.GSM): give another output name or folder\nFor \"A "
                       "link of another user's!\" (tree/sub/evil.wav): name it on the command "
                       "line to have it followed\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "private.GSM"), (bytes{7, 7, 7}));
  EXPECT_FALSE(exists(dir / "tree/sub/evil.GSM"));
  r = run_program({batch, "named.wav"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "named.wav: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(read_file(dir / "named.GSM"), reference_convert(mono).output);
}

// An error while the tree is walked (here too few descriptors to open a folder as deep as this
// one) is a line and makes the status 1: the summary never says everything converted over what
// the walk never saw.
TEST(batch, an_error_of_the_walk_is_told) {
  temp_dir dir;
  std::string deep = "tree";
  for (int level = 0; level < 12; ++level)
    deep += "/d" + std::to_string(level);
  std::filesystem::create_directories(dir / deep);
  write_file(dir / (deep + "/a.wav"), wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  const run_result r =
      run_program({"prlimit", "--nofile=10", batch, "tree"}, {.dir = dir.path.string()});
  EXPECT_NE(r.out.find(": Can't read this folder!\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(": Done!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n0 converted, 1 refused (1 Can't read this folder!)."), std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1);
}

// A folder of the tree swapped for a link between the look at it and its opening is neither
// followed nor read: the link might lead to a folder of root's.
TEST(batch, a_folder_swapped_for_a_link_is_not_followed) {
  temp_dir dir;
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  std::filesystem::create_directories(dir / "tree/sub");
  std::filesystem::create_directories(dir / "private");
  write_file(dir / "tree/sub/a.wav", mono);
  write_file(dir / "private/secret.wav", mono);
  const run_result r = run_program(
      {batch, "tree"},
      {.dir = dir.path.string(),
       .pause = {
           .at = pause_point::before_folder, .name = "sub", .folder = dir / "tree", .action = [&] {
             std::filesystem::rename(dir / "tree/sub", dir / "tree/sub.old");
             std::filesystem::create_directory_symlink("../private", dir / "tree/sub");
           }}});
  EXPECT_TRUE(r.paused);
  EXPECT_EQ(r.out, batch_banner +
                       "tree/sub: Can't read this folder!\n\n0 converted, 1 refused (1 "
                       "Can't read this folder!).\n\nFor \"Can't read this folder!\" "
                       "(tree/sub): give the batch's user the right to read and enter it (and "
                       "to write in it, for outputs beside the inputs), or convert it as its "
                       "owner\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(dir / "private/secret.GSM"));
}

namespace {

// Runs the shell command as the user nobody, in `where`.
void plant(const std::string &where, const std::string &command) {
  const run_result r = run_program({"sh", "-c", command}, {.dir = where, .user = nobody});
  ASSERT_EQ(r.status, 0) << command;
}

// The batch and its converter copied into `dir`/bin, where any user may run them.
std::string batch_in(const temp_dir &dir) {
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  std::filesystem::copy_file(tunskel, dir / "bin/tunskel");
  chmod((dir / "bin").c_str(), 0755);
  return dir / "bin/tunskel-batch";
}

// Every file below `dir`, what it holds and when it was last written: a file written over with
// what it held is written over all the same.
std::map<std::string, std::pair<bytes, std::filesystem::file_time_type>>
files_below(const std::string &dir) {
  std::map<std::string, std::pair<bytes, std::filesystem::file_time_type>> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[entry.path().string()] = {read_file(entry.path()), entry.last_write_time()};
  return files;
}

} // namespace

// With -o, the output's folders are made one at a time inside the one before, never through a
// link: a link or a file that another user put in their place refuses the files whose outputs go
// there, each with its line, and nothing is made where a link leads (here a folder of root's own);
// the folder named after -o is reached through the runner's own link, as a name on the command
// line is.
TEST(batch, output_folders_are_never_made_through_a_link) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(mono).output.value();
  const struct {
    const char *planted; // in out, by nobody
    const char *in_the_way;
  } cases[] = {{"ln -s ../private menu", "out/menu"},
               {"mkdir menu && ln -s ../../private menu/sub", "out/menu/sub"},
               {"ln -s /nowhere menu", "out/menu"},
               {"printf x > menu", "out/menu"}};
  for (const auto &c : cases) {
    temp_dir dir;
    chmod(dir.path.c_str(), 0755);
    std::filesystem::create_directories(dir / "tree/menu/sub");
    std::filesystem::create_directories(dir / "private");
    chmod((dir / "private").c_str(), 0700);
    write_file(dir / "tree/top.wav", mono);
    write_file(dir / "tree/menu/a.wav", mono);
    write_file(dir / "tree/menu/sub/b.wav", mono);
    std::filesystem::create_directories(dir / "out");
    ASSERT_EQ(chown((dir / "out").c_str(), 65534, 65534), 0);
    plant(dir / "out", c.planted);
    ASSERT_EQ(symlink("out", (dir / "mine").c_str()), 0);
    const run_result r = run_program({batch, "-o", "mine", "tree"}, {.dir = dir.path.string()});
    const std::string refusal =
        std::string("Not converted: mine") + (c.in_the_way + 3) + " is a link or no folder!";
    const bool deeper = std::string(c.in_the_way) == "out/menu/sub";
    const std::string said_a = deeper ? "Done!" : refusal;
    const int refused = deeper ? 1 : 2;
    EXPECT_EQ(r.out, batch_banner + "tree/menu/a.wav: " + said_a +
                         "\ntree/menu/sub/b.wav: " + refusal + "\ntree/top.wav: Done!\n\n" +
                         std::to_string(3 - refused) + " converted, " + std::to_string(refused) +
                         " refused (" + std::to_string(refused) +
                         " A folder of the output is a link or no folder!).\n\nFor \"A folder of "
                         "the output is a link or no folder!\" (" +
                         (deeper ? "" : "mine/menu/a.GSM, ") +
                         "mine/menu/sub/b.GSM): move it away, or give another output folder\n\n")
        << c.planted;
    EXPECT_EQ(r.status, 1) << c.planted;
    EXPECT_TRUE(folder_names(dir / "private").empty()) << c.planted;
    EXPECT_FALSE(exists("/nowhere")) << c.planted;
    EXPECT_EQ(read_file(dir / "out/top.GSM"), records) << c.planted;
    if (deeper) {
      EXPECT_EQ(read_file(dir / "out/menu/a.GSM"), records) << c.planted;
    }
  }
}

// A descriptor is held only while it is used: a tree of more files, each in a folder of its own,
// than the batch may have descriptors open converts whole, whatever the number of its parallel
// conversions, beside the inputs or under -o; so do those folders named one by one, their outputs
// under an output folder more folders deep than that; and every folder made for an output that
// none landed in is removed again.
TEST(batch, more_files_than_descriptors_convert) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  const long limit = 32 + 3 * sysconf(_SC_NPROCESSORS_ONLN);
  const long files = limit + 40;
  for (long i = 0; i < files; ++i) {
    const std::string n = std::to_string(i);
    std::filesystem::create_directories(dir / ("tree/d" + n));
    std::filesystem::create_directories(dir / ("tree/e" + n));
    write_file(dir / ("tree/d" + n + "/f" + n + ".wav"), mono);
    write_file(dir / ("tree/e" + n + "/bad.wav"), {1, 2, 3});
  }
  std::string deep = "deep";
  for (long i = 0; i < limit + 10; ++i)
    deep += "/p";
  const std::string all = std::to_string(files);
  const struct {
    std::string args;
    std::string summary;
  } runs[] = {
      {"tree", all + " converted, " + all + " refused (" + all + " Can't read WAV header!)."},
      {"-o out tree",
       all + " converted, " + all + " refused (" + all + " Can't read WAV header!)."},
      {"-o " + deep + " tree/d*", all + " converted, 0 refused."},
  };
  for (const auto &run : runs) {
    const run_result r = run_program(
        {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" " + run.args, batch},
        {.dir = dir.path.string()});
    EXPECT_EQ(r.status, run.summary.ends_with(" 0 refused.") ? 0 : 1) << run.args;
    EXPECT_NE(r.out.find("\n" + run.summary + "\n"), std::string::npos)
        << run.args << "\n"
        << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  }
  const std::vector<std::string> made = folder_names(dir / "out");
  EXPECT_EQ(made.size(), static_cast<std::size_t>(files));
  EXPECT_TRUE(std::all_of(made.begin(), made.end(),
                          [](const std::string &name) { return name.starts_with('d'); }));
  const bytes records = reference_convert(mono).output.value();
  const std::string last = std::to_string(files - 1);
  for (const std::string &output : {"tree/d" + last + "/f" + last + ".GSM",
                                    "out/d" + last + "/f" + last + ".GSM", deep + "/f0.GSM"})
    EXPECT_EQ(read_file(dir / output), records) << output;
}

// A conversion starts in its input's folder, opened one folder at a time as the walk found it,
// and is given names relative to it: a file 560 folders deep, whose path is longer than any one
// argument may be (128 KiB), converts as any other, beside it and under -o alike, whatever it sorts
// before.
TEST(batch, a_file_deeper_than_any_path_converts) {
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(mono).output.value();
  temp_dir dir;
  std::filesystem::create_directories(dir / "tree");
  std::filesystem::create_directories(dir / "z");
  write_file(dir / "z/last.wav", mono);
  // Made one folder at a time, by the one before, as no path can name the deepest.
  std::vector<std::string> parts;
  int fd = open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 560; ++level) {
    parts.push_back("d" + std::to_string(level) + "_" + std::string(240, 'x'));
    ASSERT_EQ(mkdirat(fd, parts.back().c_str(), 0755), 0);
    const int inside = openat(fd, parts.back().c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = inside;
    ASSERT_GE(fd, 0);
    if (level == 29) {
      const int b = openat(fd, "b.dat", O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(b, mono.data(), mono.size()), static_cast<ssize_t>(mono.size()));
      close(b);
    }
  }
  const int wav = openat(fd, "a.wav", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(wav, mono.data(), mono.size()), static_cast<ssize_t>(mono.size()));
  close(wav);
  std::string deep = "tree";
  for (const std::string &part : parts)
    deep += "/" + part;
  ASSERT_GT(deep.size(), 128u * 1024);
  // What the deepest folder holds, read through its own descriptor.
  const auto deepest = [&](const std::string &top) {
    int at = open((dir / top).c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string &part : parts) {
      const int inside = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY);
      close(at);
      at = inside;
    }
    const int gsm = openat(at, "a.GSM", O_RDONLY);
    bytes got(records.size() + 1);
    const ssize_t n = gsm < 0 ? -1 : read(gsm, got.data(), got.size());
    got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    close(gsm);
    close(at);
    return got;
  };
  for (const bool under_out : {false, true}) {
    std::vector<std::string> argv = {batch, "tree", "z"};
    if (under_out)
      argv.insert(argv.begin() + 1, {"-o", "out"});
    const run_result r = run_program(argv, {.dir = dir.path.string()});
    EXPECT_EQ(r.out, batch_banner + deep + "/a.wav: Done!\nz/last.wav: Done!\n\n" +
                         "2 converted, 0 refused.\n\n")
        << under_out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(deepest(under_out ? "out" : "tree"), records) << under_out;
  }
  // A link named whose file no path can name, through two links each shorter than a path: it
  // converts through the link, its output beside it.
  const auto joined_parts = [&](std::size_t from, std::size_t to) {
    std::string path = parts[from];
    for (std::size_t i = from + 1; i < to; ++i)
      path += "/" + parts[i];
    return path;
  };
  ASSERT_EQ(symlink(("tree/" + joined_parts(0, 15)).c_str(), (dir / "p1").c_str()), 0);
  ASSERT_EQ(symlink(joined_parts(15, 30).c_str(),
                    (dir / ("tree/" + joined_parts(0, 15) + "/p2")).c_str()),
            0);
  ASSERT_EQ(symlink("p1/p2/b.dat", (dir / "l.wav").c_str()), 0);
  const run_result r = run_program({batch, "l.wav"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, batch_banner + "l.wav: Done!\n\n1 converted, 0 refused.\n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "l.GSM"), records);
}

// Started by a user who may run only one program more than the batch (a process limit), each
// start refused for want of a process waits until a conversion has ended, and every file
// converts, one at a time. Meanwhile (while the first is paused) another user swaps folders: one
// of the tree for a link to a private folder, one for another folder, and a folder of the outputs
// for a link; those files are refused, each with its line, and nothing is read or made through
// the links.
TEST(batch, starts_wait_for_processes_and_folders_swapped_meanwhile_are_not_followed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "switching users needs root";
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(mono).output.value();
  temp_dir dir;
  chmod(dir.path.c_str(), 0755);
  const std::string program = batch_in(dir);
  std::filesystem::copy_file(default_fault_shim, dir / "bin/fault_shim.so");
  // The runner: a user of its own, whose processes nothing else counts.
  const std::string runner = "54321";
  std::filesystem::create_directories(dir / "private");
  write_file(dir / "private/b.wav", mono);
  ASSERT_EQ(shell("chown -R " + runner + " '" + (dir / "private") + "' && chmod 700 '" +
                  (dir / "private") + "'"),
            0);
  for (const char *folder : {"tree/sub1", "tree/sub2", "tree/sub3", "tree/sub4", "out/sub3"})
    std::filesystem::create_directories(dir / folder);
  write_file(dir / "tree/a.wav", mono);
  write_file(dir / "tree/sub1/b.wav", mono);
  write_file(dir / "tree/sub2/c.wav", mono);
  write_file(dir / "tree/sub3/d.wav", mono);
  write_file(dir / "tree/sub4/e.wav", mono);
  ASSERT_EQ(shell("chown -R 65534 '" + (dir / "tree") + "' && chmod -R a+rX '" + (dir / "tree") +
                  "' && chown 65534 '" + (dir / "out") + "' && chmod 777 '" + (dir / "out") +
                  "' && chown " + runner + " '" + (dir / "out/sub3") + "'"),
            0);
  bool swapped = false;
  const run_result r = run_program(
      {"prlimit", "--nproc=2", program, "-o", "out", "tree"},
      {.dir = dir.path.string(),
       .env = {"ASAN_OPTIONS=detect_leaks=0"},
       .user = std::stoi(runner),
       .faults = {.no_tmpfile = true},
       .shim = dir / "bin/fault_shim.so",
       .pause = {.name = "a.GSM", .folder = dir / "out", .action = [&] {
                   plant(dir.path.string(),
                         "mv tree/sub1 tree/sub1.old && ln -s ../private tree/sub1 && "
                         "mv tree/sub2 tree/sub2.old && mkdir tree/sub2 && "
                         "cp tree/sub2.old/c.wav tree/sub2/ && mv out/sub3 out/sub3.old && "
                         "ln -s ../private out/sub3");
                   swapped = true;
                 }}});
  EXPECT_TRUE(swapped);
  const std::string moved = "Not converted: its folder was moved or replaced!";
  EXPECT_EQ(r.out, batch_banner + "tree/a.wav: Done!\ntree/sub1/b.wav: " + moved +
                       "\ntree/sub2/c.wav: " + moved +
                       "\ntree/sub3/d.wav: Not converted: out/sub3 is a link or no folder!\n"
                       "tree/sub4/e.wav: Done!\n\n2 converted, 3 refused (2 Its folder was moved "
                       "or replaced!, 1 A folder of the output is a link or no folder!).\n\n"
                       "For \"Its folder was moved or replaced!\" (tree/sub1/b.wav, "
                       "tree/sub2/c.wav): run the batch again once the tree is left as it is\n"
                       "For \"A folder of the output is a link or no folder!\" (out/sub3/d.GSM): "
                       "move it away, or give another output folder\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(folder_names(dir / "private"), std::vector<std::string>{"b.wav"});
  EXPECT_EQ(read_file(dir / "out/a.GSM"), records);
  EXPECT_EQ(read_file(dir / "out/sub4/e.GSM"), records);
  EXPECT_FALSE(exists(dir / "out/sub2/c.GSM"));
}

// "The earlier output is kept." is said only of what is found whole again after the run: the
// same file, of the same size, last written when it was before; otherwise the line says how it
// was lost. A stand-in converter that fails after doing to its output what a run might (the file
// that replaces one is made while that one still holds its inode number, which a file system may
// give again to a file made later).
TEST(batch, an_earlier_output_is_said_kept_only_as_it_is_found) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "bin");
  std::filesystem::copy_file(batch, dir / "bin/tunskel-batch");
  const std::string stand_in =
      "#!/bin/sh\ncase \"$1\" in\n  a.wav) rm -f a.GSM ;;\n  b.wav) printf x > b.new && mv b.new "
      "b.GSM ;;\n  c.wav) printf more >> c.GSM ;;\n  d.wav) touch -d 2001-01-01 d.GSM ;;\n"
      "  g.wav) printf more >> g.GSM && touch -d @1577836800 g.GSM ;;\n"
      "  h.wav) touch -d @1577836800.5 h.GSM ;;\n  i.wav) rm i.GSM && ln -s nowhere i.GSM "
      ";;\nesac\n"
      "printf 'Converting: %s\\n        to: %s\\n\\nCan'\"'\"'t read WAV header!\\n\\n' \"$1\" "
      "\"$2\"\nexit 1\n";
  write_file(dir / "bin/tunskel", bytes(stand_in.begin(), stand_in.end()));
  chmod((dir / "bin/tunskel").c_str(), 0755);
  // Last written at a whole second, so that a time put back to a whole second differs in the
  // seconds alone, one put half a second later in the nanoseconds alone, and a size put back with
  // the time in the size alone. A dangling link in its place is another file.
  const timespec whole[2] = {{1577836800, 0}, {1577836800, 0}}; // 2020-01-01 00:00:00 UTC
  for (const char *name : {"a", "b", "c", "d", "e", "g", "h", "i"}) {
    write_file(dir / (std::string(name) + ".wav"), {'R', 'I', 'F', 'F'});
    write_file(dir / (std::string(name) + ".GSM"), {1, 2, 3});
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / (std::string(name) + ".GSM")).c_str(), whole, 0), 0);
  }
  write_file(dir / "f.wav", {'R', 'I', 'F', 'F'}); // no earlier output
  const run_result r = run_program({dir / "bin/tunskel-batch"}, {.dir = dir.path.string()});
  const std::string refused = "Can't read WAV header!";
  EXPECT_TRUE(r.out.starts_with(
      batch_banner + "a.wav: " + refused + " The earlier output is lost: its name was removed!\n" +
      "b.wav: " + refused + " The earlier output is lost: another file has its name!\n" +
      "c.wav: " + refused + " The earlier output is lost: it was written over!\n" +
      "d.wav: " + refused + " The earlier output is lost: it was written over!\n" +
      "e.wav: " + refused + " The earlier output is kept.\nf.wav: " + refused + "\n" +
      "g.wav: " + refused + " The earlier output is lost: it was written over!\n" +
      "h.wav: " + refused + " The earlier output is lost: it was written over!\n" +
      "i.wav: " + refused + " The earlier output is lost: another file has its name!\n\n"))
      << r.out;
  EXPECT_EQ(read_file(dir / "e.GSM"), (bytes{1, 2, 3}));
}

// Whatever fs.protected_hardlinks says, another user's hard link to a file of root's (here made by
// root, as the kernel lets anyone make one when it is 0) is neither read nor written by root's
// batch over that user's tree, each with its line and counted; nor is a hard link to a symbolic
// link of root's followed, there or by a plain run in a folder open to all. The conversion itself
// holds to the same when the name changes after the batch looked.
TEST(batch, another_user_s_hard_links_are_neither_read_nor_written) {
  if (geteuid() != 0)
    GTEST_SKIP() << "planting files as another user needs root";
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  chmod(dir.path.c_str(), 0755);
  write_file(dir / "secret.dat", {7, 7, 7});
  write_file(dir / "link-target.dat", {8, 8, 8});
  write_file(dir / "private.wav", mono);
  for (const char *name : {"secret.dat", "link-target.dat", "private.wav"})
    chmod((dir / name).c_str(), 0600);
  ASSERT_EQ(symlink((dir / "link-target.dat").c_str(), (dir / "roots-link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "link-target.dat").c_str(), (dir / "roots-link-2").c_str()), 0);
  std::filesystem::create_directories(dir / "tree");
  std::filesystem::create_directories(dir / "spool");
  chmod((dir / "spool").c_str(), 01777);
  for (const char *name : {"tree/a.wav", "tree/x.wav", "spool/x.wav", "tree/mine.wav"})
    write_file(dir / name, mono);
  write_file(dir / "tree/mine.GSM", {5});
  ASSERT_EQ(shell("chown -R 65534 '" + (dir / "tree") + "'"), 0);
  ASSERT_EQ(link((dir / "secret.dat").c_str(), (dir / "tree/a.GSM").c_str()), 0);
  ASSERT_EQ(link((dir / "private.wav").c_str(), (dir / "tree/s.wav").c_str()), 0);
  ASSERT_EQ(link((dir / "roots-link").c_str(), (dir / "tree/x.GSM").c_str()), 0);
  ASSERT_EQ(link((dir / "roots-link").c_str(), (dir / "tree/y.wav").c_str()), 0);
  ASSERT_EQ(link((dir / "roots-link").c_str(), (dir / "spool/x.GSM").c_str()), 0);
  // One other name is enough.
  ASSERT_EQ(link((dir / "roots-link-2").c_str(), (dir / "tree/z.wav").c_str()), 0);
  // The user's own hard link to their own earlier output is theirs to have.
  ASSERT_EQ(link((dir / "tree/mine.GSM").c_str(), (dir / "tree/mine-too.GSM").c_str()), 0);
  const run_result r = run_program({batch, "tree"}, {.dir = dir.path.string()});
  EXPECT_TRUE(r.out.starts_with(
      batch_banner +
      "tree/a.wav: Not converted: its output is a hard link to another user's file!\n"
      "tree/mine.wav: Done!\n"
      "tree/s.wav: Not converted: a hard link to another user's file!\n"
      "tree/x.wav: Can't create outfile!\n"
      "tree/y.wav: Not followed: a link with other hard links!\n"
      "tree/z.wav: Not followed: a link with other hard links!\n\n"
      "1 converted, 5 refused (1 Can't create outfile!, 2 A link of another user's!, 2 A hard "
      "link to another user's file!).\n\n"))
      << r.out;
  EXPECT_EQ(r.status, 1);
  // In a folder open to all, anyone but its owner is another user, whatever their number: also
  // -2, the highest there can be (once NFS's nobody).
  std::filesystem::create_directories(dir / "shared");
  chmod((dir / "shared").c_str(), 01777);
  write_file(dir / "shared/w.wav", mono);
  write_file(dir / "w.dat", {9});
  ASSERT_EQ(chown((dir / "w.dat").c_str(), static_cast<uid_t>(-2), static_cast<gid_t>(-2)), 0);
  ASSERT_EQ(link((dir / "w.dat").c_str(), (dir / "shared/w.GSM").c_str()), 0);
  const run_result shared = run_program({batch, "shared"}, {.dir = dir.path.string()});
  EXPECT_TRUE(shared.out.starts_with(
      batch_banner +
      "shared/w.wav: Not converted: its output is a hard link to another user's file!\n\n"))
      << shared.out;
  EXPECT_EQ(read_file(dir / "w.dat"), bytes{9});
  const run_result plain = run_program({tunskel, "spool/x.wav"}, {.dir = dir.path.string()});
  EXPECT_TRUE(plain.out.ends_with("Can't create outfile!\n\n")) << plain.out;
  // Run as the batch runs it (told so by its parent), after the batch looked.
  for (const auto &[input, ending] : std::vector<std::pair<std::string, std::string>>{
           {"tree/a.wav", "Can't create outfile!\n\n"}, {"tree/s.wav", "Can't open infile!\n\n"}}) {
    const run_result run =
        run_program({"sh", "-c", "TUNSKEL_FROM_BATCH=$$ \"$0\" \"$1\"; exit $?", tunskel, input},
                    {.dir = dir.path.string()});
    EXPECT_TRUE(run.out.ends_with(ending)) << input << "\n" << run.out;
    EXPECT_EQ(run.status, 1) << input;
  }
  // Named, a file is judged by the owner of the folder its name is in, however that is written:
  // the owner's own file with a second hard link in the owner's folder is theirs to have.
  std::filesystem::create_directories(dir / "o");
  write_file(dir / "o/b.wav", mono);
  ASSERT_EQ(link((dir / "o/b.wav").c_str(), (dir / "o/b-too.wav").c_str()), 0);
  ASSERT_EQ(shell("chown -R 65534 '" + (dir / "o") + "'"), 0);
  const run_result named =
      run_program({batch, "o/b.wav", "./o/b-too.wav", "tree/s.wav"}, {.dir = dir.path.string()});
  EXPECT_TRUE(named.out.starts_with(
      batch_banner + "./o/b-too.wav: Done!\no/b.wav: Done!\n"
                     "tree/s.wav: Not converted: a hard link to another user's file!\n\n"
                     "2 converted, 1 refused (1 A hard link to another user's file!).\n\n"))
      << named.out;
  EXPECT_EQ(read_file(dir / "o/b.GSM"), reference_convert(mono).output);
  EXPECT_EQ(read_file(dir / "secret.dat"), (bytes{7, 7, 7}));
  EXPECT_EQ(read_file(dir / "link-target.dat"), (bytes{8, 8, 8}));
  EXPECT_FALSE(exists(dir / "tree/s.GSM"));
  EXPECT_FALSE(exists(dir / "tree/y.GSM"));
  EXPECT_EQ(read_file(dir / "tree/mine-too.GSM"), reference_convert(mono).output);
}

// The advice pasted as printed into bash, and pasted again, over what real producers write: each
// mend converts, lands beside its input under a name that was free, and nothing that was there,
// nor the first mend, is written over; the next batch converts the mends.
TEST(batch, advice_pasted_twice_mends_and_overwrites_nothing) {
  temp_dir dir;
  const std::string t = dir / "odd ones";
  std::filesystem::create_directories(t + "/sub");
  const std::string source = dir / "source.wav";
  ASSERT_EQ(shell("sox -n -r 8000 -b 16 -c 1 '" + source + "' synth 0.3 sine 440"), 0);
  const std::string make =
      "cd '" + t + "' && sox '" + source + "' -b 24 'it'\\''s 24.wav' && sox '" + source +
      "' -e floating-point -b 32 sub/float.wav && sox '" + source + "' -e a-law sub/alaw.WAV && " +
      "sox '" + source + "' -c 3 -- -three.wav && sox '" + source + "' -r 4000 slow.wav && " +
      "ffmpeg -v error -i '" + source + "' -ac 6 six.wav && ffmpeg -v error -i '" + source +
      "' -c:a pcm_mulaw mulaw.wav && ffmpeg -v error -i '" + source +
      "' song.mp3 && mv song.mp3 song.wav && cp '" + source + "' six-plain.wav && " +
      "espeak-ng -w spoken.wav hello && printf 'RIFF' > cut.wav";
  ASSERT_EQ(shell(make), 0);
  const run_result r = run_program({batch, "."}, {.dir = t});
  EXPECT_EQ(r.status, 1);
  const auto before = files_below(t);
  std::string pasted;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("    "))
      pasted += line + "\n";
  const std::string script = dir / "advice.sh";
  write_file(script, bytes(pasted.begin(), pasted.end()));
  // ffmpeg -n refuses to write over its first mend: a status of 1 the second time, by design.
  shell("bash '" + script + "' > /dev/null 2>&1", {.dir = t});
  const auto mended = files_below(t);
  const std::vector<std::string> made = {
      "-three-plain.wav", "it's 24-plain.wav", "mulaw-plain.wav",    "six-plain-2.wav",
      "slow-plain.wav",   "song-plain.wav",    "sub/alaw-plain.wav", "sub/float-plain.wav"};
  std::vector<std::string> got;
  for (const auto &[name, content] : mended) {
    const auto was = before.find(name);
    if (was != before.end())
      EXPECT_TRUE(content == was->second) << name << " written over";
    else
      got.push_back(name.substr(t.size() + 1));
  }
  EXPECT_EQ(got, made) << r.out;
  for (const std::string &name : made) {
    const run_result c = run_program({tunskel, name, "check.gsm"}, {.dir = t});
    EXPECT_TRUE(c.out.ends_with("Done!\n\n")) << name << "\n" << c.out;
    std::filesystem::remove(t + "/check.gsm");
  }
  shell("bash '" + script + "' > /dev/null 2>&1", {.dir = t});
  EXPECT_EQ(files_below(t), mended) << "the second paste wrote over something";
  const run_result again = run_program({batch, "."}, {.dir = t});
  for (const std::string &name : made)
    EXPECT_NE(again.out.find("\n" + name + ": Done!\n"), std::string::npos) << again.out;
}

// "Can't create outfile!" names what blocks each output: an earlier output of another user's,
// which this user may not write, and a WAV file under the output's name.
TEST(batch, the_advice_names_what_blocks_an_output) {
  if (geteuid() != 0)
    GTEST_SKIP() << "an earlier output of another user's needs root";
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  chmod(dir.path.c_str(), 0755);
  std::filesystem::create_directory(dir / "tree");
  for (const char *name : {"tree/a.wav", "tree/b.wav", "tree/c.wav"})
    write_file(dir / name, mono);
  write_file(dir / "tree/a.GSM", {1, 2, 3});
  write_file(dir / "tree/b.GSM", {1, 2, 3});
  write_file(dir / "tree/c.GSM", mono);
  ASSERT_EQ(shell("chown 65534 '" + (dir / "tree") + "' '" + (dir / "tree/a.wav") + "' '" +
                  (dir / "tree/b.wav") + "' '" + (dir / "tree/c.wav") + "' '" +
                  (dir / "tree/c.GSM") + "'"),
            0);
  const run_result r = run_program({batch, "tree"}, {.dir = dir.path.string(), .user = nobody});
  EXPECT_TRUE(r.out.ends_with(
      "\n0 converted, 3 refused (3 Can't create outfile!).\n\n"
      "For \"Can't create outfile!\" (tree/c.GSM): the output's name holds a WAV file, which is "
      "never written over: move that file away, or give another output name or folder (-o "
      "FOLDER to a batch)\n"
      "For \"Can't create outfile!\" (tree/a.GSM, tree/b.GSM): the user running the conversion "
      "may not write this earlier output: give that user the right to write it, or give another "
      "output name or folder (-o FOLDER to a batch)\n\n"))
      << r.out;
  EXPECT_EQ(read_file(dir / "tree/a.GSM"), (bytes{1, 2, 3}));
}

// Root's batch and converter against another user's names: his link in a sticky folder writable
// by all is followed neither as the output folder nor as a place named, nor resolved for a
// conversion; and his hard link to root's private file, as an earlier output in a folder of his
// or in root's group-writable one, is never written, whatever fs.protected_* say.
TEST(batch, root_follows_no_planted_link_and_writes_no_planted_hard_link) {
  if (geteuid() != 0)
    GTEST_SKIP() << "another user's names need root";
  const bytes mono = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  temp_dir dir;
  chmod(dir.path.c_str(), 0755);
  std::filesystem::create_directories(dir / "shared");
  std::filesystem::create_directories(dir / "secret");
  std::filesystem::create_directories(dir / "tree");
  chmod((dir / "shared").c_str(), 01777);
  chmod((dir / "secret").c_str(), 0700);
  write_file(dir / "tree/a.wav", mono);
  write_file(dir / "secret/private.wav", mono);
  plant(dir / "shared", "ln -s ../secret out && ln -s ../secret folder && "
                        "ln -s ../secret/private.wav p.wav");
  run_result r = run_program({batch, "-o", "shared/out/new", "tree"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  r = run_program({batch, "shared/folder"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  r = run_program({batch, "shared/p.wav"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("shared/p.wav: Can't open infile!\n"), std::string::npos) << r.out;
  EXPECT_EQ(folder_names(dir / "secret"), std::vector<std::string>{"private.wav"});

  // Root's private file, and his hard links to it (root makes them here, as he could with
  // fs.protected_hardlinks=0): in his own folder, and in root's folder that his group may write.
  const bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
  write_file(dir / "secret/secret.dat", secret);
  chmod((dir / "secret/secret.dat").c_str(), 0600);
  std::filesystem::create_directories(dir / "his");
  std::filesystem::create_directories(dir / "group");
  ASSERT_EQ(chown((dir / "his").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((dir / "group").c_str(), 0, 65534), 0);
  chmod((dir / "group").c_str(), 02775);
  for (const char *folder : {"his", "group"}) {
    const std::string at = dir / folder;
    write_file(at + "/h.wav", mono);
    ASSERT_EQ(link((dir / "secret/secret.dat").c_str(), (at + "/h.GSM").c_str()), 0);
    r = run_program({batch, folder}, {.dir = dir.path.string()});
    EXPECT_NE(r.out.find(std::string(folder) +
                         "/h.wav: Not converted: its output is a hard link to another user's "
                         "file!\n"),
              std::string::npos)
        << r.out;
    r = run_program({tunskel, "h.wav"}, {.dir = at});
    EXPECT_TRUE(r.out.ends_with("Can't create outfile!\n\n")) << folder << "\n" << r.out;
    EXPECT_EQ(read_file(dir / "secret/secret.dat"), secret) << folder;
  }
}

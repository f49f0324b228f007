// SPDX-License-Identifier: MIT
// Runs the built converter on WAV files made here and by sox, ffmpeg and espeak-ng, and checks
// what a user sees: standard output byte for byte, the exit status, and the files left behind.
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "converter_runs.h"
#include "reference_converter.h"

TEST(command_line, usage) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> cases = {{},          {"a", "b", "c"}, {"/?"},
                                                       {"/?", "x"}, {"-h"},          {"--help"}};
  for (const auto &args : cases) {
    run_result r = convert(dir, args);
    EXPECT_EQ(r.out, banner + usage) << args.size() << " arguments";
    EXPECT_EQ(r.status, 1);
  }
}

// Both programs tell their version, from the build.
TEST(command_line, version) {
  temp_dir dir;
  const std::string version = "Version " TUNSKEL_VERSION "\n\n";
  run_result r = convert(dir, {"--version"});
  EXPECT_EQ(r.out, banner + version);
  EXPECT_EQ(r.status, 0);
  r = run_program({TUNSKEL_DECODE_BINARY, "--version"}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, "TUNSKEL-DECODE - GSM 06.10 frame records to WAV\n\n" + version);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// Only alone are they answered; with a second argument they are names like any other.
TEST(command_line, other_arguments_are_file_names) {
  temp_dir dir;
  for (const char *arg : {"-?", "/h", "/?x", "-help", "-version", "--Help"}) {
    run_result r = convert(dir, {arg});
    EXPECT_EQ(r.out, names(std::string(arg) + ".WAV", std::string(arg) + ".GSM") +
                         "Can't open infile!\n\n");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(command_line, missing_input_leaves_an_existing_output_alone) {
  temp_dir dir;
  write_file(dir / "SONG.GSM", {1, 2, 3});
  run_result r = convert(dir, {"SONG"});
  EXPECT_EQ(r.out, names("SONG.WAV", "SONG.GSM") + "Can't open infile!\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "SONG.GSM"), (bytes{1, 2, 3}));
  // Links that lead to themselves, as input and as output, go nowhere.
  ASSERT_EQ(symlink("LOOP.WAV", (dir / "LOOP.WAV").c_str()), 0);
  r = convert(dir, {"LOOP"});
  EXPECT_EQ(r.out, names("LOOP.WAV", "LOOP.GSM") + "Can't open infile!\n\n");
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  r = convert(dir, {"in.wav", "LOOP.WAV"});
  EXPECT_EQ(r.out, names("in.wav", "LOOP.WAV") + "Can't create outfile!\n\n");
  EXPECT_EQ(r.status, 1);
  mkdir((dir / "FOLDER.WAV").c_str(), 0755); // a folder is no input either
  r = convert(dir, {"FOLDER"});
  EXPECT_EQ(r.out, names("FOLDER.WAV", "FOLDER.GSM") + "Can't open infile!\n\n");
  EXPECT_FALSE(exists(dir / "FOLDER.GSM"));
}

TEST(conversion, complete_8khz_mono_matches_libgsm_encoder) {
  temp_dir dir;
  std::vector<std::int16_t> samples = test_samples(16000, 8000);
  write_file(dir / "SPEECH.WAV", wav_file({}, pcm16_bytes(samples)));
  run_result r = convert(dir, {"SPEECH"});
  EXPECT_EQ(r.out, names("SPEECH.WAV", "SPEECH.GSM") + described(1, 8000, 16) +
                       percentages(0, 100) + done);
  EXPECT_EQ(r.status, 0);
  bytes out = read_file(dir / "SPEECH.GSM");
  EXPECT_EQ(out.size(), 3800u);
  EXPECT_EQ(out, records_of(toast_frames(dir, samples)));
  // The same input converts to the same bytes every time.
  EXPECT_EQ(convert(dir, {"SPEECH.WAV", "AGAIN"}).status, 0);
  EXPECT_EQ(read_file(dir / "AGAIN.GSM"), out);
}

TEST(conversion, progress_and_record_counts) {
  struct progress_case {
    const char *what;
    wav_fields fields;
    std::size_t data_bytes;
    std::size_t trailing; // bytes after the data, counted in the length but never read
    int last_percent;
    std::size_t records;
  };
  wav_fields mono8;
  mono8.bits = 8;
  const progress_case cases[] = {
      {"trailing bytes stop short of 100", {}, 32000, 1000, 97, 100},
      {"unclamped", mono8, 200, 0, 122, 1},
      {"no data", {}, 0, 0, 0, 0},
      {"fewer than 160 samples", {}, 318, 0, 120, 0},
  };
  for (const progress_case &c : cases) {
    temp_dir dir;
    bytes data(c.data_bytes + c.trailing, 0x80);
    write_file(dir / "in.wav", wav_file(c.fields, data, c.data_bytes));
    run_result r = convert(dir, {"in.wav"});
    EXPECT_EQ(r.out, names("in.wav", "in.GSM") + described(1, 8000, c.fields.bits) +
                         percentages(0, c.last_percent) + done)
        << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(read_file(dir / "in.GSM").size(), c.records * 38) << c.what;
  }
}

TEST(conversion, records_for_whole_blocks_only) {
  const std::size_t counts[][2] = {{159, 0}, {160, 1}, {319, 1}, {320, 2}, {479, 2}, {480, 3}};
  for (const auto &c : counts) {
    temp_dir dir;
    write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(c[0], 8000))));
    EXPECT_EQ(convert(dir, {"in.wav"}).status, 0);
    EXPECT_EQ(read_file(dir / "in.GSM").size(), c[1] * 38) << c[0] << " samples";
  }
}

// A file with a 30-byte LIST chunk where the data chunk would be, then `rest`.
bytes cut_after_list(const bytes &rest) {
  wav_fields list_only;
  list_only.data_id = "LIST";
  list_only.data_size = 30;
  bytes file = wav_file(list_only, bytes(30, 0), 30);
  file.insert(file.end(), rest.begin(), rest.end());
  return file;
}

TEST(conversion, rejected_headers_leave_the_earlier_output_whole) {
  struct reject_case {
    const char *what;
    bytes file;
    std::string messages;
  };
  wav_fields fmt18, float32, bits24, rate6000, list_only;
  fmt18.fmt_size = 18;
  float32.format_tag = 3;
  bits24.bits = 24;
  rate6000.rate = 6000;
  rate6000.bits = 8;
  list_only.data_id = "LIST";
  list_only.data_size = 30;
  const reject_case cases[] = {
      {"short file", bytes(43, 'R'), "Can't read WAV header!\n\n"},
      {"not RIFF", bytes(44, 'R'), "Unknown WAV format!\n\n"},
      {"format chunk of 18", wav_file(fmt18, {}), "Unknown WAV format!\n\n"},
      {"not PCM", wav_file(float32, {}), "WAV isn't in PCM format!\n\n"},
      {"24-bit", wav_file(bits24, {}),
       described(1, 8000, 24) + "The number of bits per sample must be 8 or 16!\n\n"},
      {"6000 Hz", wav_file(rate6000, {}),
       described(1, 6000, 8) + "Sampling rate of the WAV must be 8 kHz or greater!\n\n"},
      {"no data chunk", wav_file(list_only, bytes(30, 0), 30),
       described(1, 8000, 16) + "Can't read WAV header!\n\n"},
      // Cut inside the header of the chunk after one passed over: its id, or its size.
      {"cut in a chunk's id", cut_after_list({'d', 'a'}),
       described(1, 8000, 16) + "Can't read WAV header!\n\n"},
      {"cut in the data chunk's size", cut_after_list({'d', 'a', 't', 'a', 0x40, 0x1F}),
       described(1, 8000, 16) + "Can't read WAV header!\n\n"},
  };
  for (const reject_case &c : cases) {
    temp_dir dir;
    write_file(dir / "IN.WAV", c.file);
    write_file(dir / "IN.GSM", {1, 2, 3}); // an earlier output, kept as it was
    const ino_t earlier = inode_of(dir / "IN.GSM");
    run_result r = convert(dir, {"IN"});
    EXPECT_EQ(r.out, names("IN.WAV", "IN.GSM") + c.messages) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(read_file(dir / "IN.GSM"), (bytes{1, 2, 3})) << c.what;
    EXPECT_EQ(inode_of(dir / "IN.GSM"), earlier) << c.what;
    EXPECT_EQ(folder_names(dir.path), (std::vector<std::string>{"IN.GSM", "IN.WAV"})) << c.what;
  }
}

TEST(conversion, data_size_not_whole_frames) {
  wav_fields stereo;
  stereo.channels = 2;
  const std::pair<wav_fields, std::size_t> cases[] = {
      {{}, 32001}, {stereo, 6}, {stereo, 640 * 4 + 2}};
  for (const auto &[fields, size] : cases) {
    for (std::size_t trailing : {0, 8}) { // the last frame reads past the size, or past the end
      temp_dir dir;
      write_file(dir / "in.wav", wav_file(fields, bytes(size + trailing, 0x11), size));
      run_result r = convert(dir, {"in.wav"});
      EXPECT_TRUE(r.out.ends_with("\rIncorrect WAV file size!\n\n")) << r.out;
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(exists(dir / "in.GSM"));
    }
  }
}

TEST(conversion, data_shorter_than_declared_is_converted_with_a_warning) {
  std::vector<std::int16_t> samples = test_samples(1000, 8000);
  for (std::uint32_t declared : {0x7FFFF000u, 0xFFFFFFFFu, 2001u + 1000}) {
    temp_dir dir;
    bytes file = wav_file({}, pcm16_bytes(samples), declared);
    file.push_back(0x42); // half a sample frame, dropped
    write_file(dir / "in.wav", file);
    run_result r = convert(dir, {"in.wav"});
    EXPECT_TRUE(r.out.ends_with("\r" + data_short + done)) << r.out;
    EXPECT_EQ(r.status, 0);
    std::vector<std::int16_t> whole(samples.begin(), samples.begin() + 960);
    EXPECT_EQ(read_file(dir / "in.GSM"), records_of(toast_frames(dir, whole)));
  }
}

TEST(conversion, chunks_before_the_data_are_passed_over) {
  temp_dir dir;
  std::vector<std::int16_t> samples = test_samples(16000, 8000);
  wav_fields f;
  f.data_id = "LIST";
  f.data_size = 25;
  bytes file = wav_header_bytes(f);
  file.resize(file.size() + 26, 'i'); // 25 bytes and a pad byte
  put_id(file, "data");
  put_le32(file, 32000);
  bytes data = pcm16_bytes(samples);
  file.insert(file.end(), data.begin(), data.end());
  write_file(dir / "in.wav", file);
  run_result r = convert(dir, {"in.wav"});
  EXPECT_EQ(r.out, names("in.wav", "in.GSM") + described(1, 8000, 16) + percentages(0, 100) + done);
  EXPECT_EQ(read_file(dir / "in.GSM"), records_of(toast_frames(dir, samples)));
}

// An existing output that holds a WAV is someone's sound, never an earlier result (records never
// start with RIFF): `tunskel *.wav` in a folder of two WAV files names the second as the output.
TEST(conversion, records_never_replace_a_wav) {
  temp_dir dir;
  const bytes first = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes second = wav_file({}, pcm16_bytes(test_samples(800, 8000)));
  write_file(dir / "a.wav", first);
  write_file(dir / "b.wav", second);
  run_result r =
      run_program({"sh", "-c", "exec \"$0\" *.wav", tunskel}, {.dir = dir.path.string()});
  EXPECT_EQ(r.out, names("a.wav", "b.wav") + "Can't create outfile!\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "b.wav"), second);
  // Not a WAV (short of its start, or another id at either end of it), or nothing there yet:
  // converted as always.
  const bytes records = reference_convert(first).output.value();
  const bytes not_wavs[] = {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'},
                            {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
                            {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'X'},
                            {'J', 'U', 'N', 'K', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
                            records};
  for (const bytes &before : not_wavs) {
    write_file(dir / "c.wav", before);
    EXPECT_EQ(convert(dir, {"a.wav", "c.wav"}).status, 0);
    EXPECT_EQ(read_file(dir / "c.wav"), records);
  }
  std::filesystem::remove(dir / "c.wav");
  EXPECT_EQ(convert(dir, {"a.wav", "c.wav"}).status, 0);
  EXPECT_EQ(read_file(dir / "c.wav"), records);
  // One that may be written but not read might hold a WAV: refused, and left as it was.
  chmod(dir.path.c_str(), 0777);
  write_file(dir / "d.wav", second);
  chmod((dir / "d.wav").c_str(), 0222);
  r = run_program({tunskel, "a.wav", "d.wav"}, {.dir = dir.path.string(), .user = nobody});
  EXPECT_EQ(r.out, names("a.wav", "d.wav") + "Can't create outfile!\n\n");
  EXPECT_EQ(r.status, 1);
  chmod((dir / "d.wav").c_str(), 0644);
  EXPECT_EQ(read_file(dir / "d.wav"), second);
}

TEST(conversion, output_denoting_the_input_is_refused) {
  temp_dir dir;
  bytes input = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  write_file(dir / "X.GSM", input);
  ASSERT_EQ(symlink("X.GSM", (dir / "link.wav").c_str()), 0);
  ASSERT_EQ(link((dir / "X.GSM").c_str(), (dir / "hard.wav").c_str()), 0);
  const std::vector<std::vector<std::string>> cases = {{"X.GSM"},
                                                       {"X.GSM", "X.GSM"},
                                                       {"X.GSM", "link.wav"},
                                                       {"hard.wav", "X.GSM"},
                                                       {"link.wav", "hard.wav"}};
  for (const auto &args : cases) {
    run_result r = convert(dir, args);
    EXPECT_TRUE(r.out.ends_with("\n\nInfile and outfile are the same file!\n\n")) << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "X.GSM"), input);
  }
  // Told by name, before opening: also for a user who could not open the input for writing.
  if (geteuid() == 0) {
    chmod(dir.path.c_str(), 0755);
    run_result r = run_program({tunskel, "X.GSM"}, {.dir = dir.path.string(), .user = nobody});
    EXPECT_EQ(r.out, names("X.GSM", "X.GSM") + "Infile and outfile are the same file!\n\n");
  }
}

// A link is followed to its whole target, from one character to the most a link can hold
// (4095 bytes), as the input and as the output; one that cannot be read is followed nowhere.
TEST(conversion, names_through_links) {
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  const bytes records = reference_convert(wav).output.value();
  write_file(dir / "i", wav);
  std::string longest;
  while (longest.size() + 2 <= 4095 - 6)
    longest += "./";
  longest.resize(4095 - 6, '/');
  longest += "/o.GSM";
  ASSERT_EQ(longest.size(), 4095u);
  ASSERT_EQ(symlink("i", (dir / "short.wav").c_str()), 0);
  ASSERT_EQ(symlink(longest.c_str(), (dir / "long.GSM").c_str()), 0);
  const run_result r = convert(dir, {"short.wav", "long.GSM"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "o.GSM"), records);
  // A folder's link read as nothing would leave the walk where it was, at another i.wav.
  write_file(dir / "i.wav", wav);
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(symlink("sub", (dir / "via").c_str()), 0);
  for (const char *input : {"short.wav", "via/i.wav"})
    for (const int error : {EIO, ENOMEM, EACCES}) {
      const run_result failed = convert(
          dir, {input, "new.GSM"}, {.faults = {.fail_call = "readlinkat", .fail_errno = error}});
      EXPECT_EQ(failed.out, names(input, "new.GSM") + "Can't open infile!\n\n") << error;
      EXPECT_EQ(failed.status, 1) << input << error;
      EXPECT_FALSE(exists(dir / "new.GSM")) << input << error;
    }
}

// A name is walked holding one folder open at a time: a path of more folders than the program
// may have descriptors open converts.
TEST(conversion, a_path_of_more_folders_than_descriptors) {
  temp_dir dir;
  const bytes wav = wav_file({}, pcm16_bytes(test_samples(1600, 8000)));
  std::string deep;
  for (int level = 0; level < 100; ++level)
    deep += "d/";
  std::filesystem::create_directories(dir / deep);
  write_file(dir / (deep + "in.wav"), wav);
  const run_result r =
      run_program({"sh", "-c", "ulimit -n 32 && exec \"$0\" \"$1\"", tunskel, deep + "in.wav"},
                  {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / (deep + "in.GSM")), reference_convert(wav).output.value());
}

// A new output may be read and written by all but what the user's umask takes away, as any
// program's new file; an old output keeps its own permissions.
TEST(conversion, new_output_permissions_follow_the_umask_and_the_input) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  chmod((dir / "in.wav").c_str(), 0666); // an input anyone may read and write
  write_file(dir / "old.gsm", {1});
  chmod((dir / "old.gsm").c_str(), 0600);
  const bytes records = reference_convert(read_file(dir / "in.wav")).output.value();
  const std::pair<const char *, mode_t> cases[] = {{"0", 0666}, {"022", 0644}, {"077", 0600}};
  // A new output is made with no name and named once complete, or, on a file system that cannot
  // make such files, under its name at once: the same file either way.
  for (const bool made : {false, true}) // true: under its name
    for (const auto &[umask_text, mode] : cases) {
      std::filesystem::remove(dir / "out.gsm");
      for (const char *output : {"out.gsm", "old.gsm"}) {
        ASSERT_EQ(shell("umask " + std::string(umask_text) + " && '" + tunskel + "' in.wav " +
                            output + " > /dev/null",
                        {.dir = dir.path.string(), .faults = {.no_tmpfile = made}}),
                  0);
        struct stat st {};
        ASSERT_EQ(stat((dir / output).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, std::string(output) == "old.gsm" ? 0600 : mode)
            << made << output << " umask " << umask_text;
        EXPECT_EQ(read_file(dir / output), records) << made << output;
      }
    }
  // A private recording gives a private output: never readable by more users than its input, as
  // cp makes a copy; an earlier output keeps its own bits.
  chmod((dir / "in.wav").c_str(), 0640);
  for (const auto &[umask_text, mode] : cases) {
    std::filesystem::remove(dir / "out.gsm");
    ASSERT_EQ(shell(std::string("umask ") + umask_text + " && '" + tunskel +
                        "' in.wav out.gsm > /dev/null",
                    {.dir = dir.path.string()}),
              0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "out.gsm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode & 0640) << "umask " << umask_text;
  }
  // Sound from a pipe has no owner or bits of its own: its output is the runner's, with what
  // the umask allows, for root and for any other user.
  chmod(dir.path.c_str(), 0777);
  chmod((dir / "in.wav").c_str(), 0644);
  ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0666), 0);
  chmod((dir / "pipe.wav").c_str(), 0666);
  for (const bool as_root : {true, false}) {
    if (!as_root && geteuid() != 0)
      continue;
    for (const auto &[umask_text, mode] : cases) {
      std::filesystem::remove(dir / "out.gsm");
      const std::vector<std::string> command = {
          "sh", "-c",
          std::string("umask ") + umask_text +
              "; cat in.wav > pipe.wav & exec \"$0\" pipe.wav out.gsm",
          tunskel};
      const run_result r =
          run_program(command, {.dir = dir.path.string(),
                                .user = as_root ? std::nullopt : std::optional(nobody)});
      EXPECT_EQ(r.status, 0) << r.out;
      struct stat st {};
      ASSERT_EQ(stat((dir / "out.gsm").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << "from a pipe, umask " << umask_text;
      EXPECT_EQ(st.st_uid, as_root ? geteuid() : 65534u) << "from a pipe";
      EXPECT_EQ(st.st_gid, as_root ? getegid() : 65534u) << "from a pipe";
      EXPECT_EQ(read_file(dir / "out.gsm"), records) << "from a pipe";
    }
  }
}

TEST(conversion, output_in_a_missing_folder) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, {}));
  run_result r = convert(dir, {"in.wav", "nowhere/out.gsm"});
  EXPECT_EQ(r.out, names("in.wav", "nowhere/out.gsm") + "Can't create outfile!\n\n");
  EXPECT_EQ(r.status, 1);
}

TEST(conversion, failing_output_device_is_reported_and_kept) {
  if (geteuid() != 0)
    GTEST_SKIP() << "making a device node needs root";
  // Large: fails while converting; small: fails only when the buffered records are flushed.
  for (std::size_t samples : {400000, 1600}) {
    temp_dir dir;
    write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(samples, 8000))));
    ASSERT_EQ(mknod((dir / "out.full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    run_result r = convert(dir, {"in.wav", "out.full"});
    EXPECT_TRUE(r.out.ends_with("\rCan't write to outfile!\n\n")) << samples;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_percentage(r.out) < 50, samples == 400000) << samples << r.out;
    struct stat st;
    EXPECT_TRUE(stat((dir / "out.full").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
  }
}

// A file size limit, its signal ignored, makes writes to a regular output fail: while
// converting, or only when the last buffered records are flushed at the close.
TEST(conversion, failing_output_file_is_reported_and_removed) {
  for (std::size_t samples : {400000, 40 * 160}) {
    temp_dir dir;
    write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(samples, 8000))));
    run_result r = run_program(
        {"sh", "-c", "ulimit -f 2 && trap '' XFSZ && exec \"$0\" in.wav out.gsm", tunskel},
        {.dir = dir.path.string()});
    EXPECT_TRUE(r.out.ends_with("\rCan't write to outfile!\n\n")) << samples << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(dir / "out.gsm")) << samples;
    // A write that fails while converting is noticed where it happens, not at the end.
    EXPECT_EQ(last_percentage(r.out) < 50, samples == 400000) << samples << r.out;
  }
}

TEST(conversion, read_error_while_converting) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(80000, 8000))));
  // The first 64 KiB block reads; the next read fails.
  run_result r = convert(dir, {"in.wav"}, {.faults = {.fail_read_after = 65536}});
  EXPECT_TRUE(r.out.ends_with("%\rCan't read infile!\n\n")) << r.out.substr(0, 300);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(dir / "in.GSM"));
}

TEST(conversion, fifo_output_is_never_removed) {
  temp_dir dir;
  write_file(dir / "in.wav", bytes(44, 'x'));
  ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  int reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  run_result r = convert(dir, {"in.wav", "out.fifo"});
  close(reader);
  EXPECT_EQ(r.out, names("in.wav", "out.fifo") + "Unknown WAV format!\n\n");
  EXPECT_EQ(r.status, 1);
  struct stat st;
  EXPECT_TRUE(stat((dir / "out.fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// Seeded random files and mutations of valid ones: the run always ends in an orderly way.
TEST(conversion, random_and_mutated_headers) {
  std::mt19937 random(20261222);
  wav_fields stereo, mono8;
  stereo.channels = 2;
  stereo.rate = 44100;
  mono8.bits = 8;
  const bytes valid[] = {wav_file({}, bytes(640, 3)), wav_file(stereo, bytes(1000, 0x40)),
                         wav_file(mono8, bytes(500, 0x80))};
  temp_dir dir;
  for (int i = 0; i < 300; ++i) {
    bytes file;
    if (i % 5 == 0) {
      file.resize(random() % 120);
      for (unsigned char &b : file)
        b = random();
    } else {
      file = valid[i % 3];
      for (int n = 1 + random() % 4; n > 0; --n)
        file[random() % 48] = random();
      if (i % 7 == 0)
        file.resize(random() % file.size());
    }
    write_file(dir / "in.wav", file);
    run_result r = convert(dir, {"in.wav"});
    ASSERT_EQ(r.signal, 0) << "case " << i;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "case " << i;
    ASSERT_EQ(exists(dir / "in.GSM"), r.status == 0) << "case " << i;
    std::filesystem::remove(dir / "in.GSM");
  }
}

// Real WAV files from other producers, and sound that survives the conversion.
TEST(real_files, sox_formats_round_trip) {
  temp_dir dir;
  std::vector<std::int16_t> source = test_samples(8000 * 3, 8000);
  write_file(dir / "source.raw", pcm16_bytes(source));
  struct sox_case {
    const char *options;
    unsigned channels, rate, bits;
  };
  const sox_case cases[] = {{"-r 8000 -c 1 -b 8", 1, 8000, 8},
                            {"-r 8000 -c 2 -b 16", 2, 8000, 16},
                            {"-r 44100 -c 2 -b 16", 2, 44100, 16},
                            {"-r 48000 -c 2 -b 8", 2, 48000, 8},
                            {"-r 11025 -c 1 -b 16", 1, 11025, 16}};
  for (const sox_case &c : cases) {
    ASSERT_EQ(shell(std::string("sox -D -t raw -r 8000 -e signed -b 16 -c 1 source.raw ") +
                        c.options + " -e " + (c.bits == 8 ? "unsigned" : "signed") + " in.wav",
                    {.dir = dir.path.string()}),
              0);
    run_result r = convert(dir, {"in.wav"});
    EXPECT_EQ(r.out, names("in.wav", "in.GSM") + described(c.channels, c.rate, c.bits) +
                         (c.rate > 8000 ? warning : "") + percentages(0, 100) + done)
        << c.options;
    EXPECT_EQ(r.status, 0);
    std::vector<std::int16_t> decoded = decode_records(read_file(dir / "in.GSM"));
    EXPECT_EQ(decoded.size(), 150u * 160) << c.options;
    EXPECT_GT(correlation(source, decoded), 0.9) << c.options;
  }
}

TEST(real_files, ffmpeg_wav_with_list_chunk) {
  temp_dir dir;
  std::vector<std::int16_t> source = test_samples(8000 * 2, 8000);
  write_file(dir / "source.raw", pcm16_bytes(source));
  ASSERT_EQ(shell("ffmpeg -v error -f s16le -ar 8000 -ac 1 -i source.raw in.wav",
                  {.dir = dir.path.string()}),
            0);
  ASSERT_NE(read_file(dir / "in.wav").size(), 44 + source.size() * 2) << "expected a LIST chunk";
  run_result r = convert(dir, {"in.wav"});
  EXPECT_TRUE(r.out.ends_with("\r" + done)) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "in.GSM"), records_of(toast_frames(dir, source)));
}

TEST(real_files, espeak_to_a_pipe_has_a_placeholder_size) {
  temp_dir dir;
  ASSERT_EQ(shell("espeak-ng --stdout 'The quick brown fox jumps over the lazy dog.' > '" +
                  dir / "speech.WAV" + "'"),
            0);
  run_result r = convert(dir, {"speech"});
  EXPECT_TRUE(
      r.out.starts_with(names("speech.WAV", "speech.GSM") + described(1, 22050, 16) + warning))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\r" + data_short + done)) << r.out;
  EXPECT_EQ(r.status, 0);
  std::uint64_t frames = (read_file(dir / "speech.WAV").size() - 44) / 2;
  EXPECT_EQ(read_file(dir / "speech.GSM").size(), 8000 * frames / 22050 / 160 * 38);
}

// Sound from another program, through a FIFO: the input cannot be measured, so the percentage is
// scaled by the length the header declares.

TEST(streams, percentage_scaled_by_the_declared_length) {
  std::vector<std::int16_t> samples = test_samples(16000, 8000);
  const std::string start = names("in.wav", "out.gsm") + described(1, 8000, 16);
  bytes records = records_of(toast_frames(temp_dir(), samples));
  // A LIST chunk before the data counts towards the length, as in a file.
  wav_fields list;
  list.data_id = "LIST";
  list.data_size = 999;
  bytes with_list = wav_header_bytes(list);
  with_list.resize(with_list.size() + 1000, 'i'); // and a pad byte
  put_id(with_list, "data");
  put_le32(with_list, 32000);
  bytes data = pcm16_bytes(samples);
  with_list.insert(with_list.end(), data.begin(), data.end());
  struct stream_case {
    const char *what;
    bytes file;
    std::string messages;
  };
  const stream_case cases[] = {
      {"honest header", wav_file({}, data), percentages(0, 100) + done},
      {"honest header after a LIST chunk", with_list, percentages(0, 100) + done},
      {"placeholder size", wav_file({}, data, 0x7FFFF000), percentages(0, 0) + data_short + done},
      {"largest placeholder", wav_file({}, data, 0xFFFFFFFF),
       percentages(0, 0) + data_short + done},
  };
  for (const stream_case &c : cases) {
    temp_dir dir;
    run_result r = convert_stream(dir, c.file);
    EXPECT_EQ(r.out, start + c.messages) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(read_file(dir / "out.gsm"), records) << c.what;
  }
}

// Some producers that write to a pipe declare no data at all: the sound runs to the end.
TEST(streams, declared_size_of_zero_means_unknown) {
  std::vector<std::int16_t> samples = test_samples(1000, 8000);
  bytes odd = pcm16_bytes(samples);
  odd.push_back(0x42); // half a sample frame, dropped
  struct zero_case {
    const char *what;
    bytes data;
    std::string messages;
    std::size_t kept_samples;
  };
  const zero_case cases[] = {
      {"sound follows", odd, "WARNING: WAV data is longer than its header says!\n\n", 960},
      {"nothing follows", {}, "", 0},
      {"half a sample frame follows",
       {0x42},
       "WARNING: WAV data is longer than its header says!\n\n",
       0},
  };
  for (const zero_case &c : cases) {
    temp_dir dir;
    run_result r = convert_stream(dir, wav_file({}, c.data, 0));
    EXPECT_EQ(r.out, names("in.wav", "out.gsm") + described(1, 8000, 16) + percentages(0, 0) +
                         c.messages + done)
        << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    std::vector<std::int16_t> kept(samples.begin(), samples.begin() + c.kept_samples);
    EXPECT_EQ(read_file(dir / "out.gsm"), records_of(toast_frames(dir, kept))) << c.what;
  }
  // A file that declares no data keeps that meaning: nothing is converted.
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, odd, 0));
  run_result r = convert(dir, {"in.wav", "out.gsm"});
  EXPECT_EQ(r.out, names("in.wav", "out.gsm") + described(1, 8000, 16) + percentages(0, 0) + done);
  EXPECT_EQ(read_file(dir / "out.gsm"), bytes{});
  // A stream that declares one byte declares that byte, half a sample frame: its size is wrong,
  // however much follows.
  temp_dir one;
  run_result declared_one = convert_stream(one, wav_file({}, odd, 1));
  EXPECT_EQ(declared_one.status, 1);
  EXPECT_TRUE(declared_one.out.ends_with("Incorrect WAV file size!\n\n")) << declared_one.out;
  EXPECT_FALSE(std::filesystem::exists(one / "out.gsm"));
}

// Data sizes near 2^32 need 64-bit counts and offsets throughout. The file is sparse, so the
// 4 GiB cost no disk; 8-bit stereo at 4 GHz keeps only 4294 samples of it.
TEST(large_files, sparse_4gib_input_in_constant_memory) {
  temp_dir dir;
  wav_fields f;
  f.channels = 2;
  f.bits = 8;
  f.rate = 4000000000u;
  for (std::uint32_t size : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
    f.data_size = size;
    write_file(dir / "big.wav", wav_header_bytes(f));
    ASSERT_EQ(truncate((dir / "big.wav").c_str(), 44 + std::int64_t{size}), 0);
    run_result r = convert(dir, {"big.wav"});
    std::string start = names("big.wav", "big.GSM") + described(2, 4000000000u, 8) + warning;
    if (size % 2 == 0) { // whole frames
      EXPECT_EQ(r.out, start + percentages(0, 100) + done);
      EXPECT_EQ(r.status, 0);
      // Silence in 8-bit is byte 0x80; zero bytes are the most negative sample.
      EXPECT_EQ(read_file(dir / "big.GSM"),
                records_of(toast_frames(dir, std::vector<std::int16_t>(26 * 160, -32768))));
    } else {
      EXPECT_TRUE(r.out.ends_with("\rIncorrect WAV file size!\n\n")) << r.out.substr(0, 400);
      EXPECT_EQ(r.status, 1);
      // The output of the whole frames before is kept as it was.
      EXPECT_EQ(read_file(dir / "big.GSM").size(), 26u * 38);
    }
    EXPECT_LT(r.max_rss_kib, 64 * 1024) << "memory must not grow with the input";
  }
}

// Chunks before the sound are passed over without reading them from a file: four chunks of 4 GiB
// each, in a sparse file, with reading limited to 1 MiB. The percentages are those of reading.
TEST(large_files, chunks_of_4gib_before_the_data_are_seeked_over) {
  temp_dir dir;
  const std::uint64_t chunk = 8 + (std::uint64_t{1} << 32); // id, size, 0xFFFFFFFF bytes and a pad
  wav_fields f;
  f.data_id = "JUNK";
  f.data_size = 0xFFFFFFFF;
  bytes next_junk;
  put_id(next_junk, "JUNK");
  put_le32(next_junk, 0xFFFFFFFF);
  const bytes data = pcm16_bytes(test_samples(16000, 8000));
  bytes data_chunk;
  put_id(data_chunk, "data");
  put_le32(data_chunk, static_cast<std::uint32_t>(data.size()));
  data_chunk.insert(data_chunk.end(), data.begin(), data.end());
  const std::uint64_t data_at = 36 + 4 * chunk;
  sparse_bytes file{data_at + data_chunk.size(),
                    {{0, wav_header_bytes(f)},
                     {36 + chunk, next_junk},
                     {36 + 2 * chunk, next_junk},
                     {36 + 3 * chunk, next_junk},
                     {data_at, data_chunk}}};
  // The same file cut inside its last chunk: the header cannot be read, at once.
  sparse_bytes cut{36 + 3 * chunk + 100, {file.parts.begin(), file.parts.end() - 1}};
  const run_options limited = {.faults = {.fail_read_after = 1048576}};
  for (const sparse_bytes *sparse : {&file, &cut}) {
    write_sparse(dir / "big.wav", sparse->size, sparse->parts);
    const reference_run expected = reference_convert(*sparse);
    run_result r = convert(dir, {"big.wav", "big.gsm"}, limited);
    EXPECT_EQ(r.out, names("big.wav", "big.gsm") + expected.messages) << sparse->size;
    EXPECT_EQ(r.status, expected.status);
    // The cut file fails, and leaves the whole file's output as it was.
    EXPECT_EQ(read_file(dir / "big.gsm"), records_of(toast_frames(dir, test_samples(16000, 8000))));
  }
}

// Many conversions at once, as in the README's batch example, give the bytes of one at a time.
TEST(batch, parallel_conversions_match_single_ones) {
  temp_dir dir;
  std::filesystem::create_directories(dir.path / "batch");
  std::filesystem::create_directories(dir.path / "single");
  wav_fields formats[4];
  formats[1].channels = 2;
  formats[2].bits = 8;
  formats[3].rate = 22050;
  for (int i = 0; i < 24; ++i) {
    const wav_fields &f = formats[i % 4];
    bytes data = f.bits == 8 ? bytes(6000 + 160 * i, 0x80 + i)
                             : pcm16_bytes(test_samples(4000 + 300 * i, 8000 + 50 * i));
    write_file(dir / ("batch/take" + std::to_string(i) + ".wav"), wav_file(f, data));
  }
  ASSERT_EQ(
      shell("find batch -name '*.wav' -print0 | xargs -0 -P 8 -n 1 '" + tunskel + "' > /dev/null",
            {.dir = dir.path.string()}),
      0);
  for (int i = 0; i < 24; ++i) {
    std::string name = "take" + std::to_string(i);
    ASSERT_EQ(convert(dir, {"batch/" + name + ".wav", "single/" + name + ".gsm"}).status, 0);
    EXPECT_EQ(read_file(dir / ("batch/" + name + ".GSM")),
              read_file(dir / ("single/" + name + ".gsm")))
        << name;
  }
}

namespace {

// Reads what the terminal shows until `text` appears or 20 s pass.
bool read_until(int master, std::string &seen, const std::string &text) {
  for (int waited = 0; seen.find(text) == std::string::npos;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if ((waited += 100) > 20000)
        return false;
      continue;
    }
    char buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      return seen.find(text) != std::string::npos;
    seen.append(buf, n);
  }
  return true;
}

// A run in `dir` (here when empty) on a new terminal, its standard error discarded instead when
// `errors_elsewhere`.
run_options on_terminal(const std::string &dir, bool errors_elsewhere = false) {
  return {.dir = dir,
          .output = {},
          .errors = errors_elsewhere ? stream{stream::file, "/dev/null"} : stream{},
          .terminal = true};
}

// On a terminal each percentage shows the moment it is printed, and the closing message writes
// over the last one.
void percentages_on_a_terminal(bool errors_elsewhere) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, bytes(2000000, 0)));
  // The output is a FIFO that is not read yet, so the run stalls once it has filled it.
  ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
  int records = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
  child run =
      start_program({tunskel, dir / "in.wav", dir / "out.fifo"}, on_terminal("", errors_elsewhere));
  const int master = run.terminal;
  std::string seen;
  EXPECT_TRUE(read_until(master, seen, " 10%\r")) << "percentages held back: " << seen;
  EXPECT_EQ(seen.find("Done!"), std::string::npos);

  fcntl(records, F_SETFL, 0); // now drain the records and let the run finish
  char buf[65536];
  while (read(records, buf, sizeof buf) > 0) {
  }
  close(records);
  EXPECT_TRUE(read_until(master, seen, "Done!\r\n\r\n")) << seen;
  // Before the terminal is closed, which would hang the run up.
  EXPECT_EQ(wait_for(run).status, 0);
  EXPECT_NE(seen.find(" 99%\r100%\rDone!\r\n\r\n"), std::string::npos) << seen;
  // What stays visible on that line once each carriage return has taken the cursor back.
  std::string line = seen.substr(0, seen.find("Done!\r\n") + 5);
  line = line.substr(line.rfind('\n') + 1);
  std::string shown;
  for (std::size_t at = 0, col = 0; at < line.size(); ++at) {
    if (line[at] == '\r') {
      col = 0;
      continue;
    }
    if (col < shown.size())
      shown[col] = line[at];
    else
      shown += line[at];
    ++col;
  }
  EXPECT_EQ(shown, "Done!");
}

} // namespace

// Shown at once whether standard error is the terminal too or goes elsewhere: it is standard
// output's own kind that counts.
TEST(terminal, percentages_show_as_they_are_printed) {
  for (const bool errors_elsewhere : {false, true})
    percentages_on_a_terminal(errors_elsewhere);
}

// A name holding control characters cannot act on the terminal it is echoed to: each shows as
// '?' there. To a pipe, names are printed byte for byte.
TEST(terminal, control_characters_in_names_are_shown_as_question_marks) {
  temp_dir dir;
  // Escape sequences, and the bytes at either end of the control characters' range and past it.
  // C1 controls in their UTF-8 form (CSI is C2 9B) too, the last character of a name among
  // them; the characters just past them, and a lone byte, stay.
  const std::string name = "a\x1b[2Jb\x1b]0;owned\x07\x7f\t\x1f ~\x80\xc2\x80\xc2\x9b"
                           "2J\xc2\x9f\xc2\xa0\xc3\x9b\xc2\x9b";
  const std::string kept = "a?[2Jb?]0;owned???? ~\x80??2J?\xc2\xa0\xc3\x9b?";
  const std::string programs[] = {tunskel, TUNSKEL_DECODE_BINARY};
  const std::string shown[] = {
      "Converting: " + kept + ".WAV\r\n        to: " + kept + ".GSM\r\n\r\nCan't open infile!",
      "Decoding: " + kept + "\r\n      to: " + kept + ".wav\r\n\r\nCan't open infile!"};
  // Standard output's own kind counts: standard error elsewhere changes nothing.
  for (int i = 0; i < 4; ++i) {
    child run = start_program({programs[i % 2], name}, on_terminal(dir.path, i >= 2));
    std::string seen;
    EXPECT_TRUE(read_until(run.terminal, seen, "infile!\r\n\r\n")) << seen;
    wait_for(run);
    EXPECT_NE(seen.find(shown[i % 2]), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
    EXPECT_EQ(seen.find("\xc2\x9b"), std::string::npos) << seen;
  }
  run_result piped = convert(dir, {name});
  EXPECT_EQ(piped.out, names(name + ".WAV", name + ".GSM") + "Can't open infile!\n\n");
  // Into a pipe while standard input and error are the terminal: byte for byte still.
  run_options into_pipe = on_terminal(dir.path);
  into_pipe.output = {stream::pipe};
  child run = start_program({tunskel, name}, into_pipe);
  EXPECT_EQ(capture(run).out, piped.out);
}

// On a console the batch counts what is done on a line of its own, which each file's line covers.
TEST(terminal, the_batch_counts_what_is_done) {
  temp_dir dir;
  // Twelve, so that the count ("10 of 12 done") is longer than a file's line ("k.wav: Done!").
  std::vector<std::string> done_lines;
  for (char c = 'a'; c <= 'l'; ++c) {
    write_file(dir / (std::string(1, c) + ".wav"),
               wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
    done_lines.push_back(std::string(1, c) + ".wav: Done!");
  }
  child run = start_program({TUNSKEL_BATCH_BINARY}, on_terminal(dir.path));
  std::string seen;
  EXPECT_TRUE(read_until(run.terminal, seen, "refused.\r\n")) << seen;
  wait_for(run);
  EXPECT_NE(seen.find(" of 12 done\r"), std::string::npos) << seen;
  EXPECT_NE(seen.find("a.wav: Done!" + std::string(20, ' ') + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("12 converted, 0 refused."), std::string::npos) << seen;
  // The screen as a terminal leaves it, each carriage return writing over its line: every line
  // whole, and no count left anywhere, over a line or in place of the summary.
  std::vector<std::string> screen(1);
  std::size_t column = 0;
  for (const char c : seen) {
    if (c == '\n') {
      screen.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else {
      std::string &line = screen.back();
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
    }
  }
  std::vector<std::string> shown;
  for (std::string line : screen) {
    line.erase(line.find_last_not_of(' ') + 1);
    if (line.find("done") != std::string::npos || line.find("converted") != std::string::npos ||
        line.ends_with("Done!"))
      shown.push_back(line);
  }
  done_lines.emplace_back("12 converted, 0 refused.");
  EXPECT_EQ(shown, done_lines) << seen;
}

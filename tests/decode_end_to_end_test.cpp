// SPDX-License-Identifier: MIT
// Runs the built companion decoder on record files made by the converter: the sound survives
// the round trip, and each kind of damage is reported at the right record.
#include <sys/stat.h>

#include "test_support.h"

namespace {

const std::string decoder = TUNSKEL_DECODE_BINARY;
const std::string converter = TUNSKEL_BINARY;

std::string head(const std::string &in, const std::string &out) {
  return "TUNSKEL-DECODE - GSM 06.10 frame records to WAV\n\nDecoding: " + in +
         "\n      to: " + out + "\n\n";
}

run_result decode(const temp_dir &dir, const std::vector<std::string> &args) {
  std::vector<std::string> argv{decoder};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {.dir = dir.path.string()});
}

std::uint32_t le32_at(const bytes &b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

} // namespace

TEST(decoder, usage) {
  temp_dir dir;
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{}, {"/?"}, {"a", "b", "c"}, {"-h"}, {"--help"}}) {
    run_result r = decode(dir, args);
    EXPECT_EQ(r.out, "TUNSKEL-DECODE - GSM 06.10 frame records to WAV\n\n"
                     "Usage: tunskel-decode RECORDS [OUT.wav]\n\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(decoder, round_trip_through_the_converter) {
  temp_dir dir;
  std::vector<std::int16_t> source = test_samples(8000 * 3, 8000);
  write_file(dir / "source.raw", pcm16_bytes(source));
  ASSERT_EQ(shell("sox -t raw -r 8000 -e signed -b 16 -c 1 source.raw -r 44100 -c 2 in.wav",
                  {.dir = dir.path.string()}),
            0);
  ASSERT_EQ(run_program({converter, "in.wav"}, {.dir = dir.path.string()}).status, 0);

  // The name made up from in.GSM is the original's: left alone, and the advice, followed,
  // keeps it. Given, its own name is replaced.
  const bytes original = read_file(dir / "in.wav");
  run_result refused = decode(dir, {"in.GSM"});
  EXPECT_EQ(refused.out, head("in.GSM", "in.wav") +
                             "in.wav exists already and is kept: to hear the records, give "
                             "another name as the second argument (its own name would replace "
                             "it)!\n\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(read_file(dir / "in.wav"), original);
  run_result heard = decode(dir, {"in.GSM", "heard.wav"});
  EXPECT_EQ(heard.status, 0) << heard.out;
  EXPECT_EQ(read_file(dir / "in.wav"), original);
  run_result r = decode(dir, {"in.GSM", "in.wav"});
  EXPECT_EQ(r.out, head("in.GSM", "in.wav") + "150 records, 3.00 seconds of sound.\n\nDone!\n\n");
  EXPECT_EQ(r.status, 0);
  bytes wav = read_file(dir / "in.wav");
  ASSERT_EQ(wav.size(), 44u + 150 * 320);
  EXPECT_EQ(bytes(wav.begin(), wav.begin() + 16),
            bytes({'R', 'I', 'F', 'F', 0xA4, 0xBB, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}));
  EXPECT_EQ(le32_at(wav, 40), 150u * 320);
  // sox takes it as 8 kHz 16-bit mono, and the sound is the source's.
  EXPECT_EQ(
      shell("test \"$(soxi -r in.wav) $(soxi -c in.wav) $(soxi -b in.wav) $(soxi -s in.wav)\" "
            "= '8000 1 16 24000'",
            {.dir = dir.path.string()}),
      0);
  std::vector<std::int16_t> decoded;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
    decoded.push_back(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8));
  EXPECT_GT(correlation(source, decoded), 0.9);
  EXPECT_EQ(decoded, decode_records(read_file(dir / "in.GSM")));

  // From a pipe the length is unknown until the end, when a file's header is written again with
  // it; an output that cannot be written again (a FIFO) carries a placeholder size.
  ASSERT_EQ(shell("cat in.GSM | '" + decoder +
                      "' /dev/stdin piped.wav > /dev/null && mkfifo out.fifo && "
                      "{ cat out.fifo > through-fifo.wav & cat in.GSM | '" +
                      decoder +
                      "' /dev/stdin out.fifo > /dev/null; } && wait && "
                      "{ cat out.fifo > file-through-fifo.wav & '" +
                      decoder + "' in.GSM out.fifo > /dev/null; } && wait",
                  {.dir = dir.path.string()}),
            0);
  // From a file into a FIFO, the size is known from the start.
  EXPECT_EQ(read_file(dir / "file-through-fifo.wav"), wav);
  EXPECT_EQ(read_file(dir / "piped.wav"), wav);
  bytes through_fifo = read_file(dir / "through-fifo.wav");
  ASSERT_EQ(through_fifo.size(), wav.size());
  EXPECT_EQ(le32_at(through_fifo, 4), 0x7FFFF000u + 36);
  EXPECT_EQ(le32_at(through_fifo, 40), 0x7FFFF000u);
  // The rest of its header is the file's: mono, 8000 Hz, 16 bits.
  EXPECT_EQ(bytes(through_fifo.begin() + 8, through_fifo.begin() + 40),
            bytes(wav.begin() + 8, wav.begin() + 40));
  EXPECT_EQ(bytes(through_fifo.begin() + 44, through_fifo.end()),
            bytes(wav.begin() + 44, wav.end()));
}

TEST(decoder, damage_is_reported_at_its_record) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  ASSERT_EQ(run_program({converter, "in.wav", "good.gsm"}, {.dir = dir.path.string()}).status, 0);
  const bytes good = read_file(dir / "good.gsm");
  ASSERT_EQ(good.size(), 380u);

  struct damage {
    const char *what;
    void (*apply)(bytes &);
    std::string message;
  };
  const damage cases[] = {
      {"cut short", [](bytes &b) { b.resize(b.size() - 5); },
       "Record 9 at byte 342 is incomplete: the file's length is not a multiple of 38!\n\n"},
      {"one byte more", [](bytes &b) { b.push_back(0xFE); },
       "Record 10 at byte 380 is incomplete: the file's length is not a multiple of 38!\n\n"},
      {"leading byte", [](bytes &b) { b[3 * 38] = 0x00; },
       "Record 3 at byte 114 has wrong framing bytes!\n\n"},
      {"trailing byte", [](bytes &b) { b[7 * 38 + 37] = 0x5A; },
       "Record 7 at byte 266 has wrong framing bytes!\n\n"},
      {"shifted by one", [](bytes &b) { b.erase(b.begin() + 40); },
       "Record 1 at byte 38 has wrong framing bytes!\n\n"},
      {"signature", [](bytes &b) { b[5 * 38 + 2] = 0x13; },
       "Record 5 at byte 190 has no GSM frame signature!\n\n"},
      {"first problem wins", [](bytes &b) { b[2 * 38 + 2] = 0x00, b.resize(b.size() - 1); },
       "Record 2 at byte 76 has no GSM frame signature!\n\n"},
  };
  // An earlier WAV under the output's name stays as it was, whatever the damage; a complete run
  // replaces it, the header's sizes written into the new file.
  write_file(dir / "heard.wav", {1, 2, 3});
  for (const damage &c : cases) {
    bytes file = good;
    c.apply(file);
    write_file(dir / "bad.gsm", file);
    run_result r = decode(dir, {"bad.gsm", "heard.wav"});
    EXPECT_EQ(r.out, head("bad.gsm", "heard.wav") + c.message) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(read_file(dir / "heard.wav"), (bytes{1, 2, 3})) << c.what;
  }
  ASSERT_EQ(decode(dir, {"good.gsm", "fresh.wav"}).status, 0);
  ASSERT_EQ(decode(dir, {"good.gsm", "heard.wav"}).status, 0);
  EXPECT_EQ(read_file(dir / "heard.wav"), read_file(dir / "fresh.wav"));
  run_result r = decode(dir, {"missing.gsm"});
  EXPECT_EQ(r.out, head("missing.gsm", "missing.wav") + "Can't open infile!\n\n");
  EXPECT_EQ(r.status, 1);
}

// The outputs that cannot be had, and one that fails while decoding: each is reported as soon as
// it happens, before any damage further on, with status 1.
TEST(decoder, outputs_that_fail) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(16000, 8000))));
  ASSERT_EQ(run_program({converter, "in.wav", "good.gsm"}, {.dir = dir.path.string()}).status, 0);
  bytes damaged = read_file(dir / "good.gsm");
  damaged[99 * 38] = 0; // the last record
  write_file(dir / "damaged.gsm", damaged);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"good.gsm", "nowhere/out.wav"}, "Can't create outfile!\n\n"},
      {{"good.gsm", "good.gsm"}, "Infile and outfile are the same file!\n\n"},
      {{"damaged.gsm", "/dev/./full"}, "Can't write to outfile!\n\n"},
  };
  for (const auto &c : cases) {
    run_result r = decode(dir, c.args);
    EXPECT_EQ(r.out, head(c.args[0], c.args[1]) + c.message) << c.args[1];
    EXPECT_EQ(r.status, 1) << c.args[1];
  }
  EXPECT_EQ(read_file(dir / "good.gsm").size(), 3800u);
}

// Seconds are the records' 20 ms each, shown to the hundredth.
TEST(decoder, seconds_of_sound) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(2001 * 160, 8000))));
  ASSERT_EQ(run_program({converter, "in.wav", "in.gsm"}, {.dir = dir.path.string()}).status, 0);
  run_result r = decode(dir, {"in.gsm", "out.wav"});
  EXPECT_EQ(r.out,
            head("in.gsm", "out.wav") + "2001 records, 40.02 seconds of sound.\n\nDone!\n\n");
}

// A records file that grows while it is decoded (appended to while the run waits before making
// its output, measured already): the header written at the end says what was decoded.
TEST(decoder, a_file_that_grows_while_it_is_decoded) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(100 * 160, 8000))));
  ASSERT_EQ(run_program({converter, "in.wav", "in.gsm"}, {.dir = dir.path.string()}).status, 0);
  const bytes records = read_file(dir / "in.gsm");
  ASSERT_EQ(records.size(), 100u * 38);
  const auto append = [&] {
    std::ofstream(dir / "in.gsm", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char *>(records.data()), 50 * 38);
  };
  run_result r =
      run_program({decoder, "in.gsm", "out.wav"},
                  {.dir = dir.path.string(),
                   .pause = {.name = "out.wav", .folder = dir.path.string(), .action = append}});
  EXPECT_TRUE(r.paused);
  EXPECT_EQ(r.status, 0) << r.out;
  const bytes wav = read_file(dir / "out.wav");
  ASSERT_GE(wav.size(), 44u);
  const std::uint32_t data = static_cast<std::uint32_t>(wav.size() - 44);
  EXPECT_TRUE(data == 100u * 320 || data == 150u * 320) << data;
  EXPECT_EQ(le32_at(wav, 40), data);
  EXPECT_EQ(le32_at(wav, 4), data + 36);
  EXPECT_NE(r.out.find(std::to_string(data / 320) + " records, "), std::string::npos) << r.out;
}

// A descriptor the decoder inherits, here one open for appending, changes nothing it writes: an
// output written in place (it has a second link) has its header written again at its start.
TEST(decoder, an_inherited_descriptor_changes_nothing_it_writes) {
  temp_dir dir;
  write_file(dir / "in.wav", wav_file({}, pcm16_bytes(test_samples(1600, 8000))));
  ASSERT_EQ(run_program({converter, "in.wav", "records.gsm"}, {.dir = dir.path.string()}).status,
            0);
  ASSERT_EQ(decode(dir, {"records.gsm", "new.wav"}).status, 0);
  write_file(dir / "out.wav", {1, 2, 3});
  ASSERT_EQ(link((dir / "out.wav").c_str(), (dir / "kept.wav").c_str()), 0);
  const run_result r =
      run_program({"sh", "-c", "exec 3>> log && exec \"$0\" records.gsm out.wav", decoder},
                  {.dir = dir.path.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "kept.wav"), read_file(dir / "new.wav"));
}

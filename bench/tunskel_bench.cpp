// SPDX-License-Identifier: MIT
// Benchmark: the converter's whole-process time against a bare gsm_encode loop over exactly the
// samples it keeps, on about six minutes of speech in three input formats; on 2.5 s prompts,
// against a minimal C program doing the same work (prompt_floor.c), where the start is most of
// the cost, and converting over an earlier output against converting to a new name; a batch of 2000
// prompts over every core; peak memory on a small and a large input; sox and ffmpeg on the same
// jobs for comparison.
//
//   tunskel_bench TUNSKEL_BINARY PROMPT_FLOOR_BINARY WORK_FOLDER [prompts]
//
// With "prompts", only the prompt and batch rows are measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gsm.h>

#include "core/conversion_run.h"
#include "core/input_reader.h"
#include "core/wav_header.h"

namespace {

using seconds = double;

seconds now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void shell(const std::string &command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The 8 kHz samples the converter hands to the encoder, by the converter's own rules.
std::vector<gsm_signal> retained_samples(const std::string &wav) {
  static input_reader in;
  int fd = open(wav.c_str(), O_RDONLY);
  input_reader_init(in, fd);
  unsigned char bytes[wav_header_size];
  input_reader_read(in, bytes, sizeof bytes);
  wav_header h = wav_header_parse(bytes);
  std::uint64_t skipped = 0;
  wav_find_data(in, h, skipped);
  const bool wide = h.bits_per_sample == 16;
  auto sample = [&] {
    int b0 = input_reader_get(in);
    return wide ? sample_from_16bit(b0, input_reader_get(in)) : sample_from_8bit(b0);
  };
  rate_reducer rate;
  rate.rate = h.sample_rate;
  std::vector<gsm_signal> kept;
  const int frame_bytes = (wide ? 2 : 1) * h.channels;
  for (std::uint64_t n = 0; n + frame_bytes <= h.data_size; n += frame_bytes) {
    gsm_signal s = sample();
    if (h.channels == 2)
      s = mix_stereo(s, sample());
    if (rate_keep(rate))
      kept.push_back(s);
  }
  close(fd);
  kept.resize(kept.size() / 160 * 160);
  return kept;
}

seconds bare_encode(std::vector<gsm_signal> &samples) {
  gsm g = gsm_create();
  gsm_frame frame;
  unsigned sink = 0;
  seconds start = now();
  for (std::size_t i = 0; i < samples.size(); i += 160) {
    gsm_encode(g, samples.data() + i, frame);
    sink += frame[5];
  }
  seconds t = now() - start;
  gsm_destroy(g);
  if (sink == 0xFFFFFFFF) // keeps the frames alive for the optimiser
    std::puts("");
  return t;
}

struct process_cost {
  seconds wall;
  long max_rss_kib;
};

// Runs argv to completion; what it prints on standard output goes to `out` when given.
process_cost run(const std::vector<std::string> &argv, std::string *out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0)
    std::exit(1);
  seconds start = now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(out != nullptr ? fds[1] : devnull, STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    dup2(devnull, STDERR_FILENO);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    if (out != nullptr)
      out->append(buf, n);
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  seconds wall = now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
    std::exit(1);
  }
  return {wall, usage.ru_maxrss};
}

seconds median(std::vector<seconds> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The wall time of one short process, started as cheaply as the C library can (no copy of this
// process's pages), its output discarded.
seconds spawn_time(const std::vector<std::string> &argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const seconds start = now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  const seconds wall = now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", argv[0].c_str());
    std::exit(1);
  }
  return wall;
}

// 2.5 s prompts, one process each, as telephone systems convert thousands of them: the converter
// against the minimal C floor and sox, medians of alternating runs on one core; then a batch of
// 2000 over every core. True when the target is met.
bool prompts(const std::string &tunskel, const std::string &floor_program, const std::string &dir,
             const cpu_set_t &all_cores) {
  const auto at = [&](const std::string &name) { return dir + "/" + name; };
  shell("espeak-ng -w '" + at("prompt-voice.wav") +
        "' 'Your call is important to us. Please hold the line.'");
  shell("sox '" + at("prompt-voice.wav") + "' -r 8000 -b 16 -c 1 '" + at("prompt8k.wav") +
        "' trim 0 2.5");
  shell("sox '" + at("prompt-voice.wav") + "' -r 44100 -b 16 -c 2 '" + at("prompt44k.wav") +
        "' trim 0 2.5");
  struct prompt {
    const char *name;
    const char *what;
  };
  const prompt inputs[] = {{"prompt8k.wav", "8 kHz 16-bit mono"},
                           {"prompt44k.wav", "44.1 kHz 16-bit stereo"}};
  const double target = 1.15;
  const int runs = 400;
  bool met = true;
  std::printf("\n| 2.5 s prompt | converter (ms) | minimal C floor (ms) | sox writing GSM (ms) | "
              "converter / floor | target |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const prompt &p : inputs) {
    const std::string in = at(p.name);
    std::vector<seconds> by_tunskel, by_floor, by_sox;
    for (int i = 0; i < runs; ++i) {
      by_tunskel.push_back(spawn_time({tunskel, in, at("prompt.gsm")}));
      by_floor.push_back(spawn_time({floor_program, in, at("floor.gsm")}));
      if (i % 4 == 0) // sox is far slower, and only a comparison
        by_sox.push_back(spawn_time({"sox", in, "-r", "8000", "-c", "1", at("sox-prompt.gsm")}));
    }
    shell("cmp -s '" + at("prompt.gsm") + "' '" + at("floor.gsm") + "'"); // the same records
    const double ratio = median(by_tunskel) / median(by_floor);
    met = met && ratio <= target;
    std::printf("| %s | %.2f | %.2f | %.2f | %.2fx | %s %.2fx |\n", p.what,
                1000 * median(by_tunskel), 1000 * median(by_floor), 1000 * median(by_sox), ratio,
                ratio <= target ? "met, at most" : "MISSED, at most", target);
    std::fflush(stdout);
  }

  // Converting again over an earlier output writes a new file and replaces the earlier one at the
  // end, which must cost next to nothing beside converting to a name that is free.
  const double replace_target = 1.01;
  std::vector<seconds> to_new, over_earlier;
  for (int i = 0; i < runs; ++i) {
    std::filesystem::remove(at("fresh.gsm"));
    to_new.push_back(spawn_time({tunskel, at("prompt8k.wav"), at("fresh.gsm")}));
    over_earlier.push_back(spawn_time({tunskel, at("prompt8k.wav"), at("prompt.gsm")}));
  }
  const double replace_ratio = median(over_earlier) / median(to_new);
  met = met && replace_ratio <= replace_target;
  std::printf(
      "\n| 2.5 s prompt, 8 kHz | to a new name (ms) | over an earlier output (ms) | ratio | "
      "target |\n|---|---|---|---|---|\n| converter | %.3f | %.3f | %.3fx | %s %.2fx |\n",
      1000 * median(to_new), 1000 * median(over_earlier), replace_ratio,
      replace_ratio <= replace_target ? "met, at most" : "MISSED, at most", replace_target);
  std::fflush(stdout);

  // 2000 prompts, each its own file, converted as the README's batch example does.
  sched_setaffinity(0, sizeof all_cores, &all_cores);
  const int count = 2000;
  shell("rm -rf '" + at("batch") + "' && mkdir -p '" + at("batch") + "'");
  for (int i = 0; i < count; ++i)
    std::filesystem::create_hard_link(at("prompt44k.wav"),
                                      at("batch/p" + std::to_string(i) + ".wav"));
  const std::string each =
      "find '" + at("batch") + "' -name '*.wav' -print0 | xargs -0 -P \"$(nproc)\" ";
  seconds start = now();
  shell(each + "-n 1 '" + tunskel + "' > /dev/null");
  const seconds by_tunskel = now() - start;
  start = now();
  shell(each + "-I{} sox {} -r 8000 -c 1 {}.gsm");
  const seconds by_sox = now() - start;
  std::printf("\nBatch of %d prompts (44.1 kHz stereo, 2.5 s) with xargs -P %ld: converter %.0f "
              "prompts/s, sox %.0f prompts/s.\n",
              count, sysconf(_SC_NPROCESSORS_ONLN), count / by_tunskel, count / by_sox);
  shell("rm -rf '" + at("batch") + "'");
  return met;
}

} // namespace

int main(int argc, char **argv) {
  // The bare loop runs as its own fresh process, under the same conditions as the converter.
  if (argc == 3 && std::string(argv[1]) == "--bare") {
    std::vector<gsm_signal> samples = retained_samples(argv[2]);
    std::printf("%.6f\n", bare_encode(samples));
    return 0;
  }
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "prompts")) {
    std::fprintf(stderr, "usage: tunskel_bench TUNSKEL_BINARY PROMPT_FLOOR_BINARY WORK_FOLDER "
                         "[prompts]\n");
    return 2;
  }
  const std::string tunskel = argv[1];
  const std::string floor_program = argv[2];
  const std::string dir = argv[3];
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto at = [&](const char *name) { return dir + "/" + name; };
  const int runs = 11;
  // One core for the bench and the processes it times, so both run under the same conditions.
  cpu_set_t all_cores;
  sched_getaffinity(0, sizeof all_cores, &all_cores);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  std::printf("Making the inputs in %s ...\n", dir.c_str());
  shell("mkdir -p '" + dir + "'");
  if (argc == 5)
    return prompts(tunskel, floor_program, dir, all_cores) ? 0 : 1;
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += "The quick brown fox jumps over the lazy dog, while the five boxing wizards jump "
            "quickly and the sphinx of black quartz judges my vow. ";
  // About a minute of speech, repeated to six and a half minutes.
  shell("espeak-ng -w '" + at("minute.wav") + "' '" + text + text + "'");
  shell("sox '" + at("minute.wav") + "' '" + at("speech.wav") + "' repeat 3");
  shell("sox '" + at("speech.wav") + "' -r 8000 -b 16 -c 1 '" + at("mono8k16.wav") + "'");
  shell("sox '" + at("speech.wav") + "' -r 44100 -b 16 -c 2 '" + at("stereo44k16.wav") + "'");
  shell("sox '" + at("speech.wav") + "' -r 48000 -b 8 -e unsigned -c 2 '" + at("stereo48k8.wav") +
        "'");

  struct input {
    const char *name;
    const char *what;
    double target;
  };
  const input inputs[] = {{"mono8k16.wav", "8 kHz 16-bit mono", 1.05},
                          {"stereo44k16.wav", "44.1 kHz 16-bit stereo", 1.15},
                          {"stereo48k8.wav", "48 kHz 8-bit stereo", 1.15}};
  bool met = true;
  std::printf("\n| input | converter (s) | bare gsm_encode (s) | ratio | target |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const input &in : inputs) {
    std::vector<seconds> whole, bare;
    for (int i = 0; i < runs; ++i) {
      whole.push_back(run({tunskel, at(in.name), at("out.gsm")}).wall);
      std::string loop_time;
      run({self, "--bare", at(in.name)}, &loop_time);
      bare.push_back(std::stod(loop_time));
    }
    double ratio = median(whole) / median(bare);
    met = met && ratio <= in.target;
    std::printf("| %s | %.3f | %.3f | %.3fx | %s %.2fx |\n", in.what, median(whole), median(bare),
                ratio, ratio <= in.target ? "met, at most" : "MISSED, at most", in.target);
    std::fflush(stdout);
  }

  std::vector<seconds> by_sox, by_ffmpeg;
  for (int i = 0; i < 3; ++i) {
    by_sox.push_back(
        run({"sox", at("stereo44k16.wav"), "-r", "8000", "-c", "1", at("sox.gsm")}).wall);
    by_ffmpeg.push_back(run({"ffmpeg", "-y", "-v", "error", "-i", at("stereo44k16.wav"), "-ar",
                             "8000", "-ac", "1", "-c:a", "libgsm", "-f", "gsm", at("ffmpeg.gsm")})
                            .wall);
  }
  std::printf("\n44.1 kHz stereo to 8 kHz mono GSM: sox %.3f s, ffmpeg %.3f s (both filter before "
              "resampling; this converter drops samples).\n",
              median(by_sox), median(by_ffmpeg));

  // Peak memory must not grow with the input.
  shell("sox '" + at("stereo44k16.wav") + "' '" + at("small.wav") + "' trim 0 5.9");
  shell("sox '" + at("stereo44k16.wav") + "' '" + at("large.wav") + "' repeat 8");
  long small = run({tunskel, at("small.wav"), at("out.gsm")}).max_rss_kib;
  long large = run({tunskel, at("large.wav"), at("out.gsm")}).max_rss_kib;
  const double small_mb = static_cast<double>(std::filesystem::file_size(at("small.wav"))) / 1e6;
  const double large_mb = static_cast<double>(std::filesystem::file_size(at("large.wav"))) / 1e6;
  bool flat = large - small <= 256;
  met = met && flat;
  std::printf("\nPeak resident memory: %ld KiB for a %.1f MB input, %ld KiB for a %.0f MB input "
              "(%+ld KiB: %s, at most +256 KiB).\n",
              small, small_mb, large, large_mb, large - small, flat ? "met" : "MISSED");
  shell("rm -f '" + at("large.wav") + "'");

  sched_setaffinity(0, sizeof one, &one);
  met = prompts(tunskel, floor_program, dir, all_cores) && met;
  return met ? 0 : 1;
}

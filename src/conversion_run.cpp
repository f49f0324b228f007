// The conversion run, from opening the input to the closing message.
#include "conversion_run.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame_writer.h"
#include "input_reader.h"
#include "wav_header.h"

namespace {

const char cant_open[] = "Can't open infile!\n\n";
const char same_file[] = "Infile and outfile are the same file!\n\n";
const char cant_create[] = "Can't create outfile!\n\n";
const char cant_read_header[] = "Can't read WAV header!\n\n";
const char no_memory[] = "Not enough memory!\n\n";
const char cant_write[] = "Can't write to outfile!\n\n";
const char cant_read[] = "Can't read infile!\n\n";
const char wrong_size[] = "Incorrect WAV file size!\n\n";
const char data_short[] = "WARNING: WAV data is shorter than its header says!\n\n";
const char done[] = "Done!\n\n";
const char progress_line[] = "%3lld%%\r";

// An interrupted run must not leave a partial output under the real name. The handler removes
// the output only once this run has created it, and only when it is a regular file.
volatile std::sig_atomic_t output_armed = 0;
const char *output_path = nullptr;
const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_output_and_die(int sig) {
  if (output_armed)
    unlink(output_path);
  std::signal(sig, SIG_DFL);
  std::raise(sig); // delivered once the handler returns, so the process dies of `sig`
}

void catch_fatal_signals() {
  for (int sig : fatal_signals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) // a caller that ignores a signal keeps it ignored
      continue;
    struct sigaction act {};
    act.sa_handler = remove_output_and_die;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

struct run_state {
  const file_names *names = nullptr;
  std::FILE *messages = nullptr;
  int in_fd = -1;
  std::FILE *out = nullptr;
  bool out_regular = false; // only a regular file is ever removed
  frame_writer writer;
  input_reader in;
};

// Closes whatever is open, input first. Returns the output's close result.
bool release(run_state &r) {
  frame_writer_release(r.writer);
  if (r.in_fd >= 0)
    close(r.in_fd);
  r.in_fd = -1;
  bool closed = true;
  if (r.out != nullptr)
    closed = std::fclose(r.out) == 0;
  r.out = nullptr;
  return closed;
}

// The one way out after the output exists: message, close both files, remove the output.
int abandon(run_state &r, const char *message) {
  if (message != nullptr)
    std::fputs(message, r.messages);
  release(r);
  if (r.out_regular)
    unlink(r.names->output.c_str());
  output_armed = 0;
  return 1;
}

// Success only if every buffered record reached the file.
int finish(run_state &r, bool data_short_of_header) {
  bool written = std::fflush(r.out) == 0 && std::ferror(r.out) == 0;
  if (!release(r) || !written)
    return abandon(r, cant_write);
  output_armed = 0;
  if (data_short_of_header)
    std::fputs(data_short, r.messages);
  std::fputs(done, r.messages);
  return 0;
}

int open_files(run_state &r) {
  const file_names &names = *r.names;
  r.in_fd = open(names.input.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat in_stat {};
  if (r.in_fd >= 0 && (fstat(r.in_fd, &in_stat) != 0 || S_ISDIR(in_stat.st_mode))) {
    close(r.in_fd);
    r.in_fd = -1;
  }
  if (r.in_fd < 0) {
    std::fputs(cant_open, r.messages);
    return 1;
  }
  // Creating the output would truncate the input if both names lead to one file (X.GSM with no
  // second argument, another letter case, a link).
  struct stat out_stat {};
  if (stat(names.output.c_str(), &out_stat) == 0 && out_stat.st_dev == in_stat.st_dev &&
      out_stat.st_ino == in_stat.st_ino) {
    std::fputs(same_file, r.messages);
    release(r);
    return 1;
  }
  catch_fatal_signals();
  r.out = std::fopen(names.output.c_str(), "wb");
  if (r.out == nullptr) {
    std::fputs(cant_create, r.messages);
    release(r);
    return 1;
  }
  r.out_regular = fstat(fileno(r.out), &out_stat) == 0 && S_ISREG(out_stat.st_mode);
  output_path = names.output.c_str();
  output_armed = r.out_regular ? 1 : 0;
  return 0;
}

template <bool wide> gsm_signal decode_sample(const unsigned char *p) {
  if constexpr (wide)
    return sample_from_16bit(p[0], p[1]);
  else
    return sample_from_8bit(p[0]);
}

// The conversion loop, one pass per sample frame, made for each input format so that a pass
// holds no format tests. Frames are taken in runs straight from the input buffer; only a frame
// that straddles the buffer's end, or the end of the input, takes the slow road.
template <bool wide, bool stereo>
int convert_data(run_state &r, const wav_header &header, std::int64_t progress,
                 std::int64_t progress_step) {
  constexpr int sample_bytes = wide ? 2 : 1;
  constexpr int frame_bytes = stereo ? 2 * sample_bytes : sample_bytes;
  const std::uint64_t data_size = header.data_size;
  std::uint64_t data_count = 0;
  long long percent = 0;
  rate_reducer rate;
  rate.rate = header.sample_rate;
  // The block being filled for the writer. Its index is a local so that it stays in a register.
  gsm_signal block[samples_per_block];
  int fill = 0;
  std::fprintf(r.messages, progress_line, percent);

  // One pass over the frame at p; false when a record could not be written.
  const auto pass = [&](const unsigned char *p) {
    progress += frame_bytes;
    // Only a kept frame is decoded; a dropped one would not change the output.
    if (rate_keep(rate)) {
      gsm_signal sample = decode_sample<wide>(p);
      if constexpr (stereo)
        sample = mix_stereo(sample, decode_sample<wide>(p + sample_bytes));
      block[fill++] = sample;
      if (fill == samples_per_block) {
        fill = 0;
        if (!frame_writer_write(r.writer, block))
          return false;
      }
    }
    if (progress >= progress_step) {
      progress -= progress_step;
      ++percent;
      std::fprintf(r.messages, progress_line, percent);
    }
    return true;
  };

  while (data_count < data_size) {
    // Whole frames in the buffer, up to the last one the data size reaches into.
    std::uint64_t run = std::min<std::uint64_t>((r.in.end - r.in.pos) / frame_bytes,
                                                (data_size - data_count - 1) / frame_bytes + 1);
    if (run > 0) {
      const unsigned char *p = r.in.pos;
      for (const unsigned char *end = p + run * frame_bytes; p < end; p += frame_bytes) {
        if (!pass(p))
          return abandon(r, cant_write);
      }
      r.in.pos = p;
      data_count += run * frame_bytes;
      continue;
    }
    unsigned char frame[frame_bytes];
    int got = 0;
    for (int c; got < frame_bytes && (c = input_reader_get(r.in)) >= 0; ++got)
      frame[got] = static_cast<unsigned char>(c);
    if (got < frame_bytes) {
      if (r.in.failed)
        return abandon(r, cant_read);
      // All declared bytes were there, but they end inside a sample frame.
      if (data_count + got >= data_size)
        return abandon(r, wrong_size);
      return finish(r, true);
    }
    data_count += frame_bytes;
    if (!pass(frame))
      return abandon(r, cant_write);
  }
  if (data_count > data_size)
    return abandon(r, wrong_size);
  return finish(r, false);
}

} // namespace

int run_conversion(const file_names &names, std::FILE *messages) {
  run_state r;
  r.names = &names;
  r.messages = messages;
  if (open_files(r) != 0)
    return 1;

  // The length only scales the percentage; a failed seek (a pipe) gives -1, so a step of 0.
  const std::int64_t length = lseek(r.in_fd, 0, SEEK_END);
  lseek(r.in_fd, 0, SEEK_SET);
  const std::int64_t progress_step = length / 100;
  input_reader_init(r.in, r.in_fd);

  unsigned char header_bytes[wav_header_size];
  if (input_reader_read(r.in, header_bytes, sizeof header_bytes) != sizeof header_bytes)
    return abandon(r, cant_read_header);
  wav_header header = wav_header_parse(header_bytes);
  if (!wav_header_accept(header, messages))
    return abandon(r, nullptr);
  std::uint64_t skipped = 0;
  if (!wav_find_data(r.in, header, skipped))
    return abandon(r, cant_read_header);
  if (!frame_writer_create(r.writer, r.out))
    return abandon(r, no_memory);

  const std::int64_t first_progress = static_cast<std::int64_t>(wav_header_size + skipped);
  const bool wide = header.bits_per_sample == 16;
  if (header.channels == 2)
    return wide ? convert_data<true, true>(r, header, first_progress, progress_step)
                : convert_data<false, true>(r, header, first_progress, progress_step);
  return wide ? convert_data<true, false>(r, header, first_progress, progress_step)
              : convert_data<false, false>(r, header, first_progress, progress_step);
}

// SPDX-License-Identifier: MIT
// The companion decoder's run.
#include "core/record_decoder.h"

#include <cstdint>
#include <memory>

#include <gsm.h>

#include "core/frame_writer.h"
#include "core/input_reader.h"
#include "core/messages.h"
#include "core/wav_header.h"
#include "output/output_file.h"

record_fault record_check(const unsigned char r[frame_record_size]) {
  if (r[0] != 0xFE || r[1] != 0xFE || r[35] != 0x00 || r[36] != 0xA5 || r[37] != 0xA5)
    return record_fault::framing;
  if (r[2] >> 4 != 0xD)
    return record_fault::signature;
  return record_fault::none;
}

namespace {

// The data size for an output that cannot be written again at the end (a pipe or a device) when
// the number of records is not known in advance (they come from a pipe).
constexpr std::uint32_t unknown_data_size = 0x7FFFF000;

// What a run holds, declared so that its end releases the decoder, then the input, then the
// output (given up unless committed).
struct decode_state {
  std::FILE *messages = nullptr;
  output_file out;
  input_file input;
  std::unique_ptr<gsm_state, gsm_releaser> decoder;
  std::unique_ptr<input_reader> reader =
      std::make_unique<input_reader>(); // too large for the stack
};

// The one way out after a failure: the message, then the run's end releases everything.
int abandon(decode_state &d, const char *message) {
  if (message != nullptr)
    std::fputs(message, d.messages);
  return 1;
}

int abandon_too_long(decode_state &d, std::uint64_t record_limit) {
  std::fprintf(d.messages, too_long, static_cast<unsigned long long>(record_limit));
  return 1;
}

void make_header(unsigned char header[wav_header_size], std::uint64_t records) {
  wav_header_make(header, 1, 8000, 16, static_cast<std::uint32_t>(records * samples_per_block * 2));
}

// Reports a damaged record, counting records and bytes from 0.
int abandon_at(decode_state &d, const char *format, unsigned long long index) {
  std::fprintf(d.messages, format, index, index * frame_record_size);
  return abandon(d, nullptr);
}

// The record's sound, as the WAV's 16-bit little-endian samples.
bool write_sound(decode_state &d, unsigned char record[frame_record_size]) {
  gsm_signal block[samples_per_block];
  gsm_decode(d.decoder.get(), record + 2, block);
  unsigned char pcm[samples_per_block * 2];
  for (std::size_t i = 0; i < samples_per_block; ++i) {
    auto v = static_cast<std::uint16_t>(block[i]);
    pcm[2 * i] = v & 0xFF;
    pcm[2 * i + 1] = v >> 8;
  }
  return std::fwrite(pcm, sizeof pcm, 1, d.out.stream) == 1;
}

// Checks and decodes every record, counting them in `index`: 0 once all were, else the status
// of the failure that ended the run.
int decode_records(decode_state &d, std::uint64_t record_limit, unsigned long long &index) {
  for (index = 0;; ++index) {
    unsigned char record[frame_record_size];
    const std::size_t got = input_reader_read(*d.reader, record, sizeof record);
    if (d.reader->failed)
      return abandon(d, cant_read_input);
    if (got == 0)
      return 0;
    if (got < sizeof record)
      return abandon_at(d, incomplete, index);
    if (index == record_limit)
      return abandon_too_long(d, record_limit);
    const record_fault fault = record_check(record);
    if (fault == record_fault::framing)
      return abandon_at(d, bad_framing, index);
    if (fault == record_fault::signature)
      return abandon_at(d, bad_signature, index);
    if (!write_sound(d, record))
      return abandon(d, cant_write_output);
  }
}

} // namespace

int run_decode(const std::string &records, const std::string &wav, bool derived,
               std::FILE *messages, std::uint64_t record_limit) {
  decode_state d;
  d.messages = messages;
  if (!d.input.open(records, messages))
    return 1;
  // A file's length tells the data size in advance; a pipe's cannot, and a run on one ends when it
  // reaches the limit.
  const bool sized = d.input.file.regular;
  const std::uint64_t whole = sized ? d.input.file.size / frame_record_size : 0;
  if (whole > record_limit)
    return abandon_too_long(d, record_limit);
  output_rules rules;
  rules.only_new = derived;
  if (!d.out.create(wav, d.input, rules, messages))
    return 1;
  d.decoder.reset(gsm_create());
  if (d.decoder == nullptr)
    return abandon(d, no_memory);
  input_reader_init(*d.reader, d.input.file.handle);

  // Written again at the end with the records decoded when the output is a file; an output that
  // cannot be (a pipe) keeps what is known now, or a placeholder.
  unsigned char header[wav_header_size];
  if (sized)
    make_header(header, whole);
  else
    wav_header_make(header, 1, 8000, 16, unknown_data_size);
  if (std::fwrite(header, sizeof header, 1, d.out.stream) != 1)
    return abandon(d, cant_write_output);
  unsigned long long index = 0;
  if (const int failed = decode_records(d, record_limit, index))
    return failed;
  // Whatever the input turned out to hold (a pipe's records, a file that changed meanwhile).
  if (d.out.regular()) {
    make_header(header, index);
    if (std::fseek(d.out.stream, 0, SEEK_SET) != 0 ||
        std::fwrite(header, sizeof header, 1, d.out.stream) != 1)
      return abandon(d, cant_write_output);
  }
  d.decoder.reset();
  d.input.close();
  if (!d.out.commit(messages))
    return 1;
  std::fprintf(messages, summary, index, static_cast<double>(index) * samples_per_block / 8000);
  std::fputs(done, messages);
  return 0;
}

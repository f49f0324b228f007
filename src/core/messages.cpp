// SPDX-License-Identifier: MIT
// The texts the programs print; each on lines of its own, as web/make_page.js reads them.
#include "core/messages.h"

// Holds the texts as constant arrays, with two functions that return shortened copies and leave
// the arrays unchanged. Texts with a '%' conversion are printf formats, so each conversion must
// match, in order and type, the argument passed at the call.
const char converter_banner[] = "TUNSKEL - WAV to GSM 06.10 converter\n\n";
const char converter_usage[] = "Usage: TUNSKEL infile[.wav] [outfile[.gsm]]\n\n";
const char converting_label[] = "Converting: ";
// After the newline this is 12 characters wide, as converting_label is, so both names start in the
// same column.
const char to_label[] = "\n        to: ";
const char decoder_banner[] = "TUNSKEL-DECODE - GSM 06.10 frame records to WAV\n\n";
const char decoder_usage[] = "Usage: tunskel-decode RECORDS [OUT.wav]\n\n";
const char decoding_label[] = "Decoding: ";
const char decoded_to_label[] = "\n      to: ";
const char version_label[] = "Version ";

// wav_header_accept passes the rate as unsigned long, hence %lu between two %u. description_start
// relies on the fixed words standing before the first '%'.
const char description[] = "Input file is a %u-channel, %lu Hz, %u-bit WAV.\n\n";
const char downsampling[] = "WARNING: downsampling to 8 kHz results in poor quality!\n\n";
const char data_short[] = "WARNING: WAV data is shorter than its header says!\n\n";
const char data_long[] = "WARNING: WAV data is longer than its header says!\n\n";
// "%%" prints a single percent sign, and the width of 3 keeps values from 0 to 999 equally long,
// so a new one fully covers the last.
const char progress_line[] = "%3lld%%\r";

const char cant_open[] = "Can't open infile!\n\n";
const char same_file_message[] = "Infile and outfile are the same file!\n\n";
const char cant_create[] = "Can't create outfile!\n\n";
const char cant_read_header[] = "Can't read WAV header!\n\n";
const char unknown_format[] = "Unknown WAV format!\n\n";
const char not_pcm[] = "WAV isn't in PCM format!\n\n";
const char bad_bits[] = "The number of bits per sample must be 8 or 16!\n\n";
const char bad_channels[] = "The number of channels must be 1 or 2!\n\n";
const char bad_rate[] = "Sampling rate of the WAV must be 8 kHz or greater!\n\n";
const char wrong_size[] = "Incorrect WAV file size!\n\n";
const char cant_read_input[] = "Can't read infile!\n\n";
const char cant_write_output[] = "Can't write to outfile!\n\n";
const char no_memory[] = "Not enough memory!\n\n";
const char done[] = "Done!\n\n";
// Only a name the program made up is kept so (the decoder's with one argument).
const char name_taken[] = " exists already and is kept: to hear the records, give another name "
                          "as the second argument (its own name would replace it)!\n\n";

// Both numbers count from 0: the third record is record 2 at byte 76.
const char incomplete[] = "Record %llu at byte %llu is incomplete: the file's length is not a "
                          "multiple of 38!\n\n";
const char bad_framing[] = "Record %llu at byte %llu has wrong framing bytes!\n\n";
const char bad_signature[] = "Record %llu at byte %llu has no GSM frame signature!\n\n";
const char too_long[] =
    "The records hold more sound than a WAV file can: at most %llu records!\n\n";
// The seconds are records * 160 / 8000, so 50 records give 1.00.
const char summary[] = "%llu records, %.2f seconds of sound.\n\n";

// Strips every newline at the end but none inside. The empty test comes first because back() on an
// empty string is undefined, as with a message made of newlines alone.
std::string without_blank_line(const char *message) {
  std::string text = message;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// Gives "Input file is a ", its last space included.
std::string description_start() {
  const std::string text = description;
  return text.substr(0, text.find('%'));
}

// SPDX-License-Identifier: MIT
// Every text the converter and the decoder print, in one place: the batch reads the converter's
// back, and the page's tables are made from messages.cpp (web/make_page.js reads it). A closing
// message ends with a blank line, as every message does.
#pragma once

#include <string>

// The converter's start.
extern const char converter_banner[];
extern const char converter_usage[];
extern const char converting_label[]; // before the input's name
extern const char to_label[];         // before the output's, on the next line
// The decoder's.
extern const char decoder_banner[];
extern const char decoder_usage[];
extern const char decoding_label[];
extern const char decoded_to_label[];
// Both programs' --version, after the version itself.
extern const char version_label[];

// What the header says, with its channels, rate and bits; and the warning of a rate above 8 kHz.
extern const char description[];
extern const char downsampling[];
// Warnings of data that does not end where the header says.
extern const char data_short[];
extern const char data_long[];
// The percentage, written over itself.
extern const char progress_line[];

// The closing messages of a conversion, in the order the batch's summary gives them.
extern const char cant_open[];
extern const char same_file_message[];
extern const char cant_create[];
extern const char cant_read_header[];
extern const char unknown_format[];
extern const char not_pcm[];
extern const char bad_bits[];
extern const char bad_channels[];
extern const char bad_rate[];
extern const char wrong_size[];
extern const char cant_read_input[];   // a read error (not the end of the input)
extern const char cant_write_output[]; // a write, flush or close of the output failed
extern const char no_memory[];
extern const char done[];
// After the shown name of an output the decoder made up, which exists already.
extern const char name_taken[];

// A message as the batch's lines show it: without its blank line.
std::string without_blank_line(const char *message);

// What the input's description starts with, before its numbers.
std::string description_start();

// The decoder's own, with the record's number and byte.
extern const char incomplete[];
extern const char bad_framing[];
extern const char bad_signature[];
extern const char too_long[];
extern const char summary[];

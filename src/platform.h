// SPDX-License-Identifier: MIT
// The few operating-system calls the programs make, behind one small interface:
// platform_posix.cpp and platform_windows.cpp implement it, and nothing else knows the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// An open input file.
struct platform_input {
  std::intptr_t handle = -1; // a descriptor, or a Windows HANDLE
  bool regular = false;      // a regular file, whose size is known
  std::uint64_t size = 0;    // its size, when regular
  std::uint64_t id[2] = {};  // which file it is: device and inode, or volume and file index
};

// Opens an existing file for reading; false when it cannot be opened or is a folder, or (POSIX)
// when a link on its path was planted in a shared folder, as for the output below.
bool platform_open_input(const std::string &name, platform_input &in);
void platform_close_input(platform_input &in);

// The input's length, for the percentage; -1 when it cannot be measured (a pipe).
std::int64_t platform_input_length(const platform_input &in);

// Reads up to `size` bytes: how many were read, 0 at the end of the input, -1 on an error.
std::int64_t platform_read(std::intptr_t handle, unsigned char *buffer, std::size_t size);

// Moves a regular file's position `n` bytes on, no further than its end: how far it moved, or -1
// when the file cannot seek (nothing moved then).
std::int64_t platform_skip(std::intptr_t handle, std::uint64_t n);

// True when `name` leads to the file `in` is (the same name, another letter case, a link).
bool platform_same_file(const std::string &name, const platform_input &in);

// An output file being written.
struct platform_output {
  std::intptr_t handle = -1; // holds the lock, and empties the file on removal
  bool regular = false;      // only a regular file is locked, emptied and removed
  // POSIX: a new output is made without a name and given `base` in `folder` once complete; an
  // existing one is removed by `base` in `folder`, the folder its name was found in.
  bool unnamed = false;
  int folder = -1;
  char base[256] = {}; // the system's limit on one part of a name
};

enum class output_opening {
  created, // open, locked when regular, and empty
  refused, // cannot be opened, another run holds it, it is standard output, or it is not safe
  input,   // it turned out to be the input itself
  taken,   // the name exists and only a new file was asked for; nothing changed
};

// What an output may replace, beyond what every output may.
struct output_rules {
  bool only_new = false; // a name that exists already is left alone (a name the program made up)
  bool keep_wav = false; // an existing file that holds a WAV (RIFF ... WAVE) is refused
};

// Opens `name` for writing, or makes it, without truncating it. Refused, with nothing changed,
// when `rules` forbid what is there, when it is the input `in` or standard output (a device
// aside), or in a folder where anyone may
// create files but only owners remove them (POSIX: sticky and writable by all) when a link on
// its path, or what it names, was planted by someone other than this user or the folder's owner.
// An existing regular file is then locked against other runs, and only then truncated; a new one
// (POSIX) has no name until `platform_commit_output`. Called with interruptions held; a FIFO
// that has no reader yet is waited for with them allowed.
output_opening platform_create_output(const char *name, const platform_input &in,
                                      const output_rules &rules, platform_output &out);

// Gives a new output its name once it is complete: false, with the output gone and whatever
// holds the name by now left as it is, when the name has been taken meanwhile.
bool platform_commit_output(platform_output &out);

// A binary stream that writes through a handle of its own, so that what it still buffers can be
// let go before the file is emptied. Null on failure, with `out_of_memory` set when memory was
// short.
std::FILE *platform_output_stream(const platform_output &out, bool &out_of_memory);

// Empties a regular output through its handle, then removes its name (POSIX: in the folder it
// was found in, and only while it still leads to the output). Safe in an interruption.
void platform_discard_output(const platform_output &out, const char *name);
void platform_close_output(platform_output &out);

// From `catch` to `release`, an interruption (any signal whose default action ends the process;
// on Windows Ctrl-C, Ctrl-Break or a closed console) calls `on_interrupt`, which must be safe
// there, and then ends the process as it would have ended it anyway. An interruption the caller
// set to be ignored stays ignored.
void platform_catch_interruptions(void (*on_interrupt)());
void platform_release_interruptions();

// Holds interruptions back until they are allowed again.
void platform_hold_interruptions();
void platform_allow_interruptions();

// Opens the null device (or, without one, something no file can use) on whichever standard
// stream is closed, so that no file of the run takes its place and receives the messages.
void platform_open_closed_standard_streams();

bool platform_stdout_is_console();

// The command line, the program's own name first: on Windows read from the wide command line and
// turned into UTF-8, so that a name in any script survives whatever the code page; elsewhere as
// it is. Every name the programs handle is in that form.
std::vector<std::string> platform_arguments(int argc, char **argv);

// Prints `text` on `stream`: on a Windows console as wide characters, so that names show as they
// are; elsewhere (a file, a pipe) its bytes, which on Windows are then UTF-8.
void platform_print(std::FILE *stream, const std::string &text);

// Programs run by the batch: each with standard output a pipe that holds all it prints (a few
// messages) until it has ended.
struct platform_child {
  std::intptr_t process = -1; // a process id, or a Windows HANDLE
  std::intptr_t output = -1;  // the pipe's reading end
};

// How many programs can run at once on this machine's processors.
std::size_t platform_cores();

// The most programs the batch runs at once.
constexpr std::size_t platform_most_children = 64;

// The path of the program `name` ("tunskel") in the folder this program is in.
std::string platform_program_beside(const char *name);

// Starts `argv` (argv[0] its path); false when it cannot be started.
bool platform_start_program(const std::vector<std::string> &argv, platform_child &child);

// Waits until one of `children` ends: its index (children.size() when none can end), with its
// exit status (-1 when it did not exit of itself) and everything it printed.
std::size_t platform_wait_child(std::vector<platform_child> &children, int &status,
                                std::string &printed);

// Ends every program started and not yet waited for, as an interruption of its own would, so
// that each removes its output. Safe in an interruption.
void platform_end_children();

// True where names that differ only in letter case are one name (Windows).
bool platform_names_fold_case();

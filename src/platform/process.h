// SPDX-License-Identifier: MIT
// The process itself, on each platform: interruptions, standard streams, the command line and
// printing, and whether the batch started this run. posix_process.cpp, windows_process.cpp,
// web_process.cpp.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

// What main returns: `status`, once a web page's worker has been told that the run has ended
// (there a run that waited for its input has no other way to say so).
int platform_main_ends(int status);

// True when this run was started by the batch, which tells it (TUNSKEL_FROM_BATCH, set to the
// batch's process id, in its environment) to refuse a FIFO rather than wait on one, and to follow
// only links of its own user's, in any folder: the batch converts trees that others may plant
// names in. The setting counts only when it names this run's parent; otherwise (set by hand) the
// run is a plain one.
bool platform_run_by_batch();

// Run by the batch, ends with it however it ends (Linux: the parent's death signal). Called by the
// programs the batch may start, never by the batch: at their start, and again before an output
// is named, where a batch that died before the run could see it is sure to be seen gone.
void platform_end_with_the_batch();

// The command line, the program's own name first: on Windows read from the wide command line and
// turned into UTF-8, so that a name in any script survives whatever the code page; elsewhere as
// it is. Every name the programs handle is in that form.
std::vector<std::string> platform_arguments(int argc, char **argv);

// Prints `text` on `stream`: on a Windows console as wide characters, so that names show as they
// are; elsewhere (a file, a pipe) its bytes, which on Windows are then UTF-8.
void platform_print(std::FILE *stream, const std::string &text);

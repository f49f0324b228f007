// SPDX-License-Identifier: MIT
// The output of one run, shared by the converter and the decoder, from its opening to its commit:
// the output is never the input, only one run writes it at a time, and whatever ends the run, the
// name holds either what it held before or the complete new output.
#pragma once

#include <cstdio>
#include <string>

#include "core/run_files.h"
#include "platform/files.h"
#include "platform/process.h"

// What an output may replace, beyond what every output may.
struct output_rules {
  bool only_new = false; // a name that exists already is left alone (a name the program made up)
  bool keep_wav = false; // an existing file that holds a WAV (RIFF ... WAVE) is refused
};

// Why an output was not made. Each prints "Can't create outfile!" but for those said otherwise.
enum class output_refusal {
  none,
  same_file,        // the name leads to the input: "Infile and outfile are the same file!"
  name_taken,       // a name the program made up exists already: "NAME exists already and is
                    // kept: ..."
  unreachable,      // a folder on the way is missing or cannot be opened, or a link on the way
                    // is not to be followed
  fifo_for_batch,   // a FIFO, which a run of the batch never waits on
  planted,          // in a shared folder, a name neither this user nor a trusted owner put there;
                    // or another user's hard link, anywhere
  cannot_open,      // what the name holds cannot be opened for writing (or read, to be looked in)
  standard_output,  // this run's own standard output, where the messages go
  locked,           // another run is writing it
  holds_wav,        // a file that starts as a WAV does (or cannot be read): someone's sound
  changed,          // the name kept changing while it was being opened
  cannot_make,      // no new file could be made beside it (no space, no inodes, an I/O error)
  wider_than_input, // written in place, the records would reach users the input keeps out
  cannot_empty,     // the file to be written in place could not be emptied
  out_of_memory,    // "Not enough memory!"
};

// The output's life, in the states of platform/files.h's output_state:
//
//   none --create--> fresh      (the name is free: a new file beside it)
//        --create--> replacing  (a regular file with one link: a new file beside it, the earlier
//                                file locked and left whole)
//        --create--> in_place   (a device, a FIFO, a file with other links, or a folder where
//                                this user may make no file: written under the name, emptied
//                                first when regular; refused when regular and readable by
//                                users the input keeps out, unless the input's owner's)
//        --create--> none       (refused: nothing made, nothing changed; any other failure to
//                                make, give or own the new file among the reasons)
//   fresh, replacing --commit--> none   (named, or the earlier file replaced, in one step)
//   in_place         --commit--> none   (nothing left to do)
//   any --discard (failure, interruption, destructor)--> none
//        (a new file removed, the earlier file untouched; in place, emptied and removed)
//
// From create to the end, an interruption discards the output, and so does the destructor.
struct output_file {
  std::FILE *stream = nullptr;

  output_file() = default;
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  ~output_file();

  // Refuses an output that leads to `in`, one that another run is writing, standard output, and
  // one that `rules` forbid; then opens it as above. False, after printing the reason, when
  // nothing was made or changed.
  bool create(const std::string &name, const input_file &in, const output_rules &rules,
              std::FILE *messages);

  // Flushes and closes the stream, checking that every byte reached the file, then gives the
  // output its name. False, after printing cant_write_output when a byte did not reach it or
  // "Can't create outfile!" when the name was taken or replaced meanwhile; the output is then
  // given up.
  bool commit(std::FILE *messages);

  // A regular file, which can be written anywhere again; not a pipe or a device.
  bool regular() const { return regular_; }

  // Why create refused the output, when it did.
  output_refusal refusal = output_refusal::none;

private:
  platform_output file_;
  bool regular_ = false;
  void release();
};

// Gives up the output being written, if there is one; safe in an interruption.
void discard_armed_output();

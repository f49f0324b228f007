// SPDX-License-Identifier: MIT
// Files, as each platform opens them: the input, and the primitives an output is made of
// (output_file.cpp decides what they are used for). POSIX: posix_files.cpp; Windows:
// windows_files.cpp; a web page's worker: web_files.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// An open input file.
struct platform_input {
  std::intptr_t handle = -1; // a descriptor, or a Windows HANDLE
  bool regular = false;      // a regular file, whose size is known
  std::uint64_t size = 0;    // its size, when regular
  std::uint64_t id[2] = {};  // which file it is: device and inode, or volume and file index
  // The permission bits a new output may have at most: a regular input's own, so that no output
  // is readable by more users than its input; 0666 (before the umask) for any other.
  unsigned permissions = 0666;
  // Who owns a regular input (POSIX user and group ids); -1 for any other input, or where files
  // have no such owner.
  std::int64_t owner = -1;
  std::int64_t group = -1;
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

// What the rules for outputs need to know of an open file.
struct platform_file_facts {
  bool identified = false;  // `id` is known
  std::uint64_t id[2] = {}; // which file it is, as platform_input::id
  bool regular = false;     // a regular file, which can be replaced and removed
  bool device = false;      // a character device: the null device, a terminal
  bool fifo = false;        // a FIFO, whose opening waits for a reader
  std::uint64_t links = 1;  // its hard links
  std::int64_t owner = -1;  // its owner's user id, where files have one
  unsigned permissions = 0; // its read and write bits for owner, group and others (0666 at most)
};

// What the output's rules need to know of the folder a name is in, where others may plant names
// (all false, and no owner, where files have no owners).
struct platform_folder_facts {
  std::int64_t owner = -1;   // its owner's user id
  bool sticky = false;       // only a name's owner, the folder's owner or root may remove it
  bool others_write = false; // its group or all users may make names in it
};

// The user this run acts as (its effective user id), or -1 where files have no such owner.
std::int64_t platform_user();

// True when this run may give a file to any owner (root).
bool platform_may_give_files();

// Where an output's name leads, as each platform finds it: its own declaration, in its own file.
struct platform_output_place;

// Releases a place: each platform's, as it declares it.
struct platform_place_release {
  void operator()(platform_output_place *place) const;
};

// How the records of a run reach the output's name; see output_file.h for the whole life.
enum class output_state {
  none,      // nothing made yet, or all given up or committed
  in_place,  // written under the name itself (a device, a FIFO, a file with other hard links, a
             // file in a folder where this user may make no file); a regular one is emptied and
             // its name removed on failure
  fresh,     // a new file beside the name, given the name at commit; removed on failure
  replacing, // as fresh, but it replaces the earlier file at commit, which stays whole till then
};

// An output being written.
struct platform_output {
  output_state state = output_state::none;
  std::intptr_t handle = -1;  // where the records go
  std::intptr_t earlier = -1; // the file the name held, open (and locked against other runs)
  std::unique_ptr<platform_output_place, platform_place_release> place;
};

// Finds where `name` leads: false when it cannot be reached (a folder on the way is missing, or
// (POSIX) a link on the way was planted in a shared folder). Until the place is released.
bool platform_find_output(const char *name, platform_output &out);

enum class output_look { absent, present, refused };

// Whether the name (its links followed) holds a file now, without opening it; when it does, what
// that file is and what the folder it is in is.
output_look platform_look_at_output(const platform_output &out, platform_file_facts &named,
                                    platform_folder_facts &folder);

// True when the name itself holds anything, a dangling link included; after any
// platform_find_output, whether it found where the name leads or not.
bool platform_name_exists(const platform_output &out);

// Opens what the name holds as out.earlier, for writing (and, when `readable`, for reading too: a
// regular file that cannot be read is then not opened), without truncating it or following a link
// the walk did not; a FIFO with no reader yet is waited for with interruptions allowed. Windows:
// opened so that no other run can open it for writing, which is the lock.
bool platform_open_earlier(platform_output &out, bool readable);

// What an open file is; false when it cannot be told.
bool platform_facts(std::intptr_t handle, platform_file_facts &facts);

// What standard output is, when it is a file; false when it is not open.
bool platform_stdout_facts(platform_file_facts &facts);

// Locks the earlier file against other runs until it is closed: false when one holds it.
bool platform_lock_earlier(platform_output &out);

// True while the name still leads to `file` (no run removed it, nobody replaced it).
bool platform_still_named(const platform_output &out, std::intptr_t file);

// Reads up to `size` bytes of an open file from `offset`, wherever its position is: how many were
// read, or -1 on an error.
std::int64_t platform_read_at(std::intptr_t handle, std::uint64_t offset, unsigned char *buffer,
                              std::size_t size);

// What the new file an output is written into starts as.
struct new_file_form {
  // The earlier file's owner, group, permission bits (less any set-id bit), ACL and extended
  // attributes, all of them; otherwise a new file's, as below.
  bool as_earlier = false;
  unsigned permissions = 0666; // at most these of a new file's bits (the umask's) are kept
  std::int64_t owner = -1;     // given to it when not -1
  std::int64_t group = -1;
};

// How making the new file went.
enum class new_file_made {
  made,
  not_allowed, // this user may not make one there (the folder's permissions, a sticky folder)
  failed,      // anything else: no space or inodes, too many open files, an I/O error, ...
};

// Makes the new file the records go into, beside the name (a file with no name, or a hidden one
// with a name no one can guess), in `form`: fresh, or replacing the earlier file when one is
// open. Nothing is left of it unless it was made. Whether the earlier file may be replaced at all
// is the caller's to decide.
new_file_made platform_make_new_file(platform_output &out, const new_file_form &form);

// Empties a regular file that is to be written in place.
bool platform_empty(std::intptr_t handle);

// Gives the new file (fresh or replacing) the output's name: fresh, only while the name is free;
// replacing, only while the name still leads to the earlier file, in one step. False, with the
// new file gone and what holds the name left as it is, otherwise. Called with interruptions held.
bool platform_commit_output(platform_output &out);

// A binary stream that writes through a handle of its own, so that what it still buffers can be
// let go before the file is emptied. Null on failure, with `out_of_memory` set when memory was
// short.
std::FILE *platform_output_stream(const platform_output &out, bool &out_of_memory);

// Removes the new file of a fresh or replacing output (one with no name goes with its last
// handle). Safe in an interruption.
void platform_remove_new_file(const platform_output &out);

// Removes the name of an output written in place, while it still leads to that file (POSIX: in
// the folder it was found in). Safe in an interruption.
void platform_remove_output_name(const platform_output &out);

// Closes an open file.
void platform_close(std::intptr_t handle);

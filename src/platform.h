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
  std::uint64_t links = 1;  // its hard links
  std::int64_t owner = -1;  // its owner's user id, where files have one
  unsigned permissions = 0; // its read and write bits for owner, group and others (0666 at most)
};

// The user this run acts as (its effective user id), or -1 where files have no such owner.
std::int64_t platform_user();

// True when this run may give a file to any owner (root).
bool platform_may_give_files();

// Where an output's name leads, as each platform finds it: its own declaration, in its own file.
struct platform_output_place;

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
  platform_output_place *place = nullptr;
};

// Finds where `name` leads: false when it cannot be reached (a folder on the way is missing, or
// (POSIX) a link on the way was planted in a shared folder). Until platform_close_output.
bool platform_find_output(const char *name, platform_output &out);

enum class output_look { absent, present, refused };

// Whether the name (its links followed) holds a file now, without opening it.
output_look platform_look_at_output(const platform_output &out);

// True when the name itself holds anything, a dangling link included; after any
// platform_find_output, whether it found where the name leads or not.
bool platform_name_exists(const platform_output &out);

// Opens what the name holds as out.earlier, for writing (and, when `readable`, for reading too: a
// regular file that cannot be read is then refused), without truncating it; a FIFO with no reader
// yet is waited for with interruptions allowed. POSIX: refused, before it is opened and again once
// it is, in a folder where others may create files but only owners remove them (sticky and
// writable by all or by its group) when someone other than this user or the folder's owner put it
// there, or when it is a regular file with a second hard link. Windows: opened so that
// no other run can open it for writing, which is the lock.
bool platform_open_earlier(platform_output &out, bool readable);

// What an open file is; false when it cannot be told.
bool platform_facts(std::intptr_t handle, platform_file_facts &facts);

// What standard output is, when it is a file; false when it is not open.
bool platform_stdout_facts(platform_file_facts &facts);

// Locks the earlier file against other runs until it is closed: false when one holds it.
bool platform_lock_earlier(platform_output &out);

// True while the name still leads to `file` (no run removed it, nobody replaced it).
bool platform_still_named(const platform_output &out, std::intptr_t file);

// True for an earlier file that starts as a WAV does (RIFF, a size, WAVE), or that cannot be
// read, which might.
bool platform_earlier_holds_wav(const platform_output &out);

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
// open. Nothing is left of it unless it was made.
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

// Gives the output up: a new file is removed, an earlier file is left as it was; a regular file
// written in place is emptied, then its name removed (POSIX: in the folder it was found in, and
// only while it still leads to the output). Safe in an interruption.
void platform_discard_output(const platform_output &out);

// Closes what is open and forgets the place.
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

// Programs run by the batch: each with standard output a pipe, read as it prints, so that a long
// run's percentages never fill it.
struct platform_child {
  std::intptr_t process = -1; // a process id, or a Windows HANDLE
  std::intptr_t output = -1;  // the pipe's reading end
  std::string printed;        // what it has printed so far
  bool printing = true;       // its pipe is still open
};

// How many programs can run at once on this machine's processors.
std::size_t platform_cores();

// The most programs the batch runs at once.
constexpr std::size_t platform_most_children = 64;

// The path of the program `name` ("tunskel") in the folder this program is in, `self` being how
// it was started (argv[0]): found from the system (/proc) where it can be, else from `self` when
// that names a path, else from the absolute folders of PATH; never from the current folder by
// default. Empty when that folder cannot be found.
std::string platform_program_beside(const char *name, const std::string &self);

// Lets the programs this one starts be waited for, whatever the caller left (POSIX: SIGCHLD at
// its default, which an ignored SIGCHLD is not).
void platform_allow_waiting_for_children();

struct platform_folder;

// A conversion to start: in the folder of its input, with names relative to it, so that no path
// is too long and no folder swapped meanwhile is followed.
struct platform_start {
  std::string program;                            // its path
  const platform_folder *folder = nullptr;        // the input's folder, open
  std::string input;                              // the input's name there
  const platform_folder *output_folder = nullptr; // the output's folder, open
  std::string output;                             // the output's name there
  // The output's path from this program's own folder, for a system where its open folder cannot
  // be named (Linux without /proc).
  std::string output_path;
};

enum class start_result {
  started,
  no_processes, // the system has none to spare now: tried again once another has ended
  failed,
};

// Starts `start.program` on the input and output, with every signal at its default and run by
// the batch's rules (see platform_run_by_batch: the setting passed once, any inherited value left
// out), which end it when this program ends however it ends. `given_output` is the output's name
// as the program is given it: its name alone in the input's folder, or a name that leads to the
// open folder itself (POSIX: /proc/self/fd/3/NAME, the folder passed as descriptor 3).
start_result platform_start_program(const platform_start &start, std::string &given_output,
                                    platform_child &child);

// How one of the batch's programs ended.
struct platform_child_end {
  int status = -1;      // its exit status, when it exited of itself
  std::string ended_by; // otherwise the signal that ended it: "SIGXFSZ (File size limit exceeded)"
  std::string printed;  // everything it printed
};

// Waits until one of `children` ends: its index (children.size() when none can end).
std::size_t platform_wait_child(std::vector<platform_child> &children, platform_child_end &end);

// Ends every program started and not yet waited for, as the interruption that ends this one
// would end it, so that each gives its output up. Safe in an interruption.
void platform_end_children();

// After platform_catch_interruptions, and until they are released: an interruption from the
// user (POSIX: SIGINT, SIGTERM or SIGHUP, unless the caller ignores it; Windows: Ctrl-C or
// Ctrl-Break) is a request to stop: the first is passed on to every program started (which gives
// its output up) and noted, and this program goes on; a second ends it at once, as any other
// interruption does.
void platform_catch_stop_requests();

// True once a request to stop has come. Hold interruptions around the question and the start
// that follows it, so that no program is started that the request missed.
bool platform_stop_requested();

// Ends this program as the request to stop would have ended it (POSIX: dies of its signal).
[[noreturn]] void platform_end_by_stop_request();

// What a name in a folder leads to, for the batch's walk.
// `unknown`: the name is there, but what it is cannot be told (an I/O error, a folder that may be
// read but not entered).
enum class entry_kind { file, folder, fifo, device, socket, nowhere, loop, other, unknown };

struct platform_entry {
  std::string name; // the last part
  entry_kind kind = entry_kind::other;
  bool link = false;        // a symbolic link: `kind` is what it leads to
  bool own_link = false;    // a link that this user made (on Windows every link)
  std::uint64_t id[2] = {}; // the file it leads to, which tells one reached twice
  // The name itself (the link, when it is one): its hard links, and whether it belongs to the
  // owner of the folder it is in, a folder that no one else may write in (on Windows always).
  std::uint64_t links = 1;
  bool folder_owners = true;
  // What it leads to: its size and when it was last written (seconds and nanoseconds).
  std::uint64_t size = 0;
  std::int64_t modified[2] = {};
};

// A folder being walked, held open so that a folder swapped for a link meanwhile is not followed.
struct platform_folder {
  std::intptr_t handle = -1; // POSIX: a descriptor; Windows: a handle, when one is held
  std::string path;          // Windows: its name
  std::uint64_t id[2] = {};  // which folder it is
};

// What a place named on the command line is, its links followed; false when it is not there.
bool platform_look_at_place(const std::string &name, platform_entry &entry);

// Where the link `name` leads, with no link left on the way: what a conversion is given for a
// link named on the command line, which it would not follow itself.
std::string platform_resolved_name(const std::string &name);

// Opens the folder `name`, inside `parent` when that is open (never through a link there), or
// as named. False when it cannot be opened.
bool platform_open_folder(const platform_folder *parent, const std::string &name,
                          platform_folder &folder);

// What `name` in the open `folder` is, looked at there; false when nothing has that name.
bool platform_look_in_folder(const platform_folder &folder, const std::string &name,
                             platform_entry &entry);

enum class folder_made {
  made,       // made, or there already, and opened
  in_the_way, // the name holds a link or something that is no folder
  failed,     // it could not be made or opened
};

// Makes the folder `name` inside the open `parent` unless it is there, and opens it, never through
// a link (POSIX: mkdirat, then openat with O_NOFOLLOW; Windows: held open so that it can be neither
// moved nor removed until it is closed).
folder_made platform_make_folder(const platform_folder &parent, const std::string &name,
                                 platform_folder &folder, bool &created);

// Removes the folder `name` inside `parent` if it is an empty folder (not a link to one).
void platform_remove_empty_folder(const platform_folder &parent, const std::string &name);

// Every entry of `folder` but "." and "..", in no order; false when it could not be read to its
// end.
bool platform_read_folder(const platform_folder &folder, std::vector<platform_entry> &entries);
void platform_close_folder(platform_folder &folder);

// What joins a folder's name and a name in it: '/', or '\\' on Windows.
char platform_folder_separator();

// True where names that differ only in letter case are one name (Windows).
bool platform_names_fold_case();

// What the batch's advice needs to know of a name, found without opening anything that could
// wait (a FIFO) and without changing anything.
struct platform_name_facts {
  bool there = false;     // an entry of that name, a link that leads nowhere included
  bool file = false;      // a regular file, links followed
  bool may_read = false;  // this user may read it (and enter it, for a folder)
  bool may_write = false; // this user may write it (make names in it, for a folder)
  unsigned char start[12] = {};
  std::size_t start_size = 0; // how much of a readable regular file's start is in `start`
};
platform_name_facts platform_look_at_name(const std::string &name);

// True where the user's shell is cmd (Windows), false where it is a POSIX shell.
bool platform_shell_is_cmd();

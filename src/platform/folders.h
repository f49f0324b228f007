// SPDX-License-Identifier: MIT
// Folders as the batch walks them, and what its advice needs to know of a name, on POSIX
// (posix_folders.cpp) and Windows (windows_folders.cpp); only the batch links them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

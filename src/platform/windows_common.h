// SPDX-License-Identifier: MIT
// What the parts of the Windows platform share: names in UTF-8 and wide, files' identities, and
// whether Ctrl-C is a request to stop.
#pragma once

#include <cstdint>
#include <string>
#include <windows.h>

HANDLE as_handle(std::intptr_t h);

// UTF-8 and wide text, both ways.
std::wstring wide_text(const char *text);
std::string narrow_name(const std::wstring &wide);

// A name as Windows opens it: wide, and in the \\?\ form when it is long.
std::wstring wide_name(const char *name);

// Which file `h` is: its volume and file index.
bool file_id(HANDLE h, std::uint64_t id[2]);

// `name` opened for nothing but looking at it: a file, a folder, or a device (NUL, CON), which has
// no attributes to read; the link itself when `flags` hold FILE_FLAG_OPEN_REPARSE_POINT.
HANDLE open_to_look(const std::wstring &name, DWORD flags = 0);

// `path` in full, from the root of its drive or share.
std::wstring full_path(const std::wstring &path);

// The folder `path` held open so that it can be neither moved nor removed, and only while it is
// a folder (and, unless `follow`, no link): INVALID_HANDLE_VALUE otherwise.
HANDLE hold_folder(const std::wstring &path, bool follow);

// Whether Ctrl-C and Ctrl-Break are requests to stop (the batch's), and whether one has come:
// set by the console's handler, read when a program the batch started has ended.
extern bool stop_requests;
extern volatile LONG stop_requested;

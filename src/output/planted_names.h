// SPDX-License-Identifier: MIT
// Where other users can plant names: which of the files and links found there a run may trust,
// decided over the facts each platform reports. The output's rules use them, and so does the POSIX
// path walk for the links on the way and for the batch's inputs.
#pragma once

#include <cstdint>

#include "platform/files.h"

// Sticky and writable by its group or all: anyone who may write there may plant a name, and only
// its owner removes it.
bool shared_for_links(const platform_folder_facts &folder);

// A name whose owner this run trusts in `folder`: this user's own, and the folder's owner's; run
// by the batch, over trees that others may plant names in, root's instead of the folder owner's.
bool trusted_owner(const platform_folder_facts &folder, std::int64_t owner);

// A regular file with other hard links that the owner of `folder`, where it was found, does not
// own, or in a folder that others than its owner may write in: a link that anyone may have made
// to anyone's file elsewhere, which the kernel allows unless it is told not to
// (fs.protected_hardlinks). Never written, by any run; never read by the batch.
bool others_hard_link(const platform_folder_facts &folder, const platform_file_facts &file);

// True when an existing `file` in `folder` may be opened and read: run by the batch, never another
// user's hard link.
bool may_read_existing(const platform_folder_facts &folder, const platform_file_facts &file);

// True when an existing `file` in `folder` may be opened and written to: never another user's
// hard link, by any run; and in a shared folder only one of a trusted owner's, whatever its type.
bool may_write_existing(const platform_folder_facts &folder, const platform_file_facts &file);

// True when this run may put another file in the place of `file`: in a sticky folder only the
// name's owner, the folder's owner or root may.
bool may_replace(const platform_folder_facts &folder, const platform_file_facts &file);

// SPDX-License-Identifier: MIT
// A conversion's start: its folders opened and made, its earlier output looked at.
#include "batch/batch_starts.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// Makes the folder `start` as named and opens it: the deepest of its folders that is there is
// opened as named (its links followed as the converter follows them), and each one after it is
// made inside the one before, never through a link. Those made are added to `made_here`.
bool make_as_named(const std::string &start, platform_folder &folder,
                   std::vector<made_folder> *made_here) {
  std::vector<std::string> missing; // below the one that is there, the outermost first
  fs::path there = to_path(start);
  for (;;) {
    const fs::path up = there.parent_path();
    if (!there.has_filename() && up != there) { // "out/" is "out"
      there = up;
      continue;
    }
    std::error_code error;
    if (fs::exists(fs::symlink_status(there, error)) || up == there)
      break;
    missing.insert(missing.begin(), from_path(there.filename()));
    there = up.empty() ? fs::path(".") : up;
  }
  const std::string base = from_path(there);
  if (!platform_open_folder(nullptr, base, folder))
    return false;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    platform_folder inside;
    bool created = false;
    const folder_made made = platform_make_folder(folder, missing[i], inside, created);
    platform_close_folder(folder);
    folder = inside;
    if (made != folder_made::made)
      return false;
    if (created && made_here != nullptr)
      made_here->push_back(
          {base, {missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(i) + 1}});
  }
  return true;
}

// Opens the folder `start` as named, then each of `below` inside the one before, never through a
// link, making each first when `make` (and `start` too, as named). `made` is how the last went;
// `shown` names the folder at which it went otherwise.
folder_made open_folders(const std::string &start, const std::vector<std::string> &below, bool make,
                         platform_folder &folder, std::string &shown,
                         std::vector<made_folder> *made_here = nullptr) {
  shown = start;
  if (!platform_open_folder(nullptr, start, folder) &&
      (!make || !make_as_named(start, folder, made_here)))
    return folder_made::failed;
  for (std::size_t i = 0; i < below.size(); ++i) {
    platform_folder inside;
    bool created = false;
    const folder_made made = make ? platform_make_folder(folder, below[i], inside, created)
                             : platform_open_folder(&folder, below[i], inside)
                                 ? folder_made::made
                                 : folder_made::failed;
    if (created && made_here != nullptr)
      made_here->push_back(
          {start, {below.begin(), below.begin() + static_cast<std::ptrdiff_t>(i) + 1}});
    platform_close_folder(folder);
    folder = inside;
    if (made != folder_made::made) {
      for (std::size_t j = 0; j <= i; ++j)
        shown = joined(shown, below[j]);
      return made;
    }
  }
  return folder_made::made;
}

batch_result refusal_of(const std::string &line, const char *reason) {
  return {false, line, reason, false};
}

} // namespace

batch_start::~batch_start() {
  platform_close_folder(folder);
  platform_close_folder(output_folder);
}

bool open_start(const batch_item &item, batch_start &start, batch_result &refusal) {
  std::string shown;
  if (open_folders(item.start, item.below, false, start.folder, shown) != folder_made::made ||
      start.folder.id[0] != item.folder_id[0] || start.folder.id[1] != item.folder_id[1]) {
    refusal = refusal_of("Not converted: its folder was moved or replaced!", folder_moved);
    return false;
  }
  switch (open_folders(item.output_start, item.output_below, item.make_folders, start.output_folder,
                       shown, &start.made)) {
    case folder_made::made:
      break;
    case folder_made::in_the_way:
      refusal = refusal_of("Not converted: " + quoted_name(shown) + " is a link or no folder!",
                           output_folder_in_the_way);
      return false;
    case folder_made::failed:
      refusal = refusal_of("Can't create outfile!", "Can't create outfile!");
      return false;
  }
  start.input = item.base;
  platform_entry &before = start.before;
  if (platform_look_in_folder(start.output_folder, item.output_base, before) && !before.link &&
      before.kind == entry_kind::file) {
    if (others_hard_linked(before)) {
      refusal = refusal_of("Not converted: its output is a hard link to another user's file!",
                           others_hard_link);
      return false;
    }
    start.earlier = true;
  }
  return true;
}

void remove_unused_folders(std::vector<made_folder> made) {
  // How deep a folder lies, in parts of its whole path.
  const auto depth = [](const made_folder &f) {
    const fs::path p = to_path(f.start);
    return static_cast<std::size_t>(
               std::count_if(p.begin(), p.end(),
                             [](const fs::path &part) { return part != "." && !part.empty(); })) +
           f.below.size();
  };
  std::stable_sort(made.begin(), made.end(),
                   [&](const made_folder &a, const made_folder &b) { return depth(a) > depth(b); });
  for (const made_folder &f : made) {
    platform_folder parent;
    std::string shown;
    const std::vector<std::string> above(f.below.begin(), f.below.end() - 1);
    if (open_folders(f.start, above, false, parent, shown) == folder_made::made)
      platform_remove_empty_folder(parent, f.below.back());
    platform_close_folder(parent);
  }
}

earlier_output earlier_after(const batch_item &item, const batch_start &start) {
  if (!start.earlier)
    return earlier_output::none;
  platform_entry now;
  if (!platform_look_in_folder(start.output_folder, item.output_base, now))
    return earlier_output::removed;
  const platform_entry &was = start.before;
  if (now.link || now.id[0] != was.id[0] || now.id[1] != was.id[1])
    return earlier_output::replaced;
  if (now.size != was.size || now.modified[0] != was.modified[0] ||
      now.modified[1] != was.modified[1])
    return earlier_output::changed;
  return earlier_output::kept;
}

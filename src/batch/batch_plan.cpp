// SPDX-License-Identifier: MIT
// The batch's plan: the walk of the places named, the clashes, and how names are shown.
#include "batch/batch_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>
#include <utility>

#include "core/command_line.h"
#include "core/file_names.h"
#include "platform/files.h"

namespace fs = std::filesystem;

const char no_such_place[] = "No such file or folder!";
const char shared_output[] = "Another input gives the same output!";
const char unreadable_folder[] = "Can't read this folder!";
const char unlooked[] = "Can't look at this name!";
const char not_a_file[] = "Not a file!";
const char leads_nowhere[] = "A link that leads nowhere!";
const char link_loop[] = "A loop of links!";
const char others_link[] = "A link of another user's!";
const char others_hard_link[] = "A hard link to another user's file!";
const char folder_moved[] = "Its folder was moved or replaced!";
const char output_folder_in_the_way[] = "A folder of the output is a link or no folder!";

fs::path to_path(const std::string &name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

std::string from_path(const fs::path &path) {
  const std::u8string name = path.u8string();
  return std::string(name.begin(), name.end());
}

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string joined(const std::string &folder, const std::string &name) {
  if (folder.empty() || folder == ".")
    return name;
  const char separator = platform_folder_separator();
  return folder.back() == separator || folder.back() == '/' ? folder + name
                                                            : folder + separator + name;
}

bool others_hard_linked(const platform_entry &entry) {
  return !entry.link && entry.kind == entry_kind::file && entry.links > 1 && !entry.folder_owners;
}

namespace {

const char folder_link[] = "Not followed: a link to a folder.";

// The refusal of a WAV name that is not a regular file or a link to one.
std::string not_a_file_line(entry_kind kind) {
  switch (kind) {
    case entry_kind::fifo:
      return "Not converted: a FIFO, not a file!";
    case entry_kind::device:
      return "Not converted: a device, not a file!";
    case entry_kind::socket:
      return "Not converted: a socket, not a file!";
    default:
      return "Not converted: not a file!";
  }
}

// Which name a file was found under: the folder it is in, and its name there.
struct found_as {
  std::uint64_t folder[2];
  std::string name;
  bool operator==(const found_as &) const = default;
};

// Where a file was found, as its conversion reaches it: the folder `start` as named, then `below`
// inside it, which is the folder `folder`.
struct located {
  std::string start;
  std::vector<std::string> below;
  std::uint64_t folder[2] = {};
};

// The name `path` as a folder and a last part.
std::pair<std::string, std::string> split(const std::string &path) {
  const fs::path p = to_path(path);
  const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  return {from_path(folder), from_path(p.filename())};
}

// The walk of the places named: what it finds, each name once.
struct walk {
  std::vector<batch_item> found;
  // The names taken. A name reached twice (`d` and `./d`) is converted once; two names of one
  // file (hard links) are two inputs, each with its own output.
  std::vector<found_as> seen;
  std::string output_folder;

  void refuse(const std::string &name, const std::string &line, const char *reason) {
    batch_item item;
    item.input = name;
    item.refused = line;
    item.reason = reason;
    found.push_back(std::move(item));
  }

  // `where` names the file in its folder, reached as `at`; `named` when it was named on the
  // command line.
  void take(const std::string &input, const platform_entry &entry, const std::string &below,
            const found_as &where, const located &at, bool named) {
    if ((where.folder[0] != 0 || where.folder[1] != 0) &&
        std::find(seen.begin(), seen.end(), where) != seen.end())
      return;
    seen.push_back(where);
    batch_item item;
    item.input = input;
    item.output = derive_file_names(input.c_str(), nullptr).output;
    item.start = at.start;
    item.below = at.below;
    item.folder_id[0] = at.folder[0];
    item.folder_id[1] = at.folder[1];
    item.base = where.name;
    // A link named is followed here, where the conversion would follow only its user's own: it
    // starts in the folder the link leads to.
    if (entry.link) {
      const auto [folder, name] = split(platform_resolved_name(input));
      platform_entry there;
      platform_look_at_place(folder, there);
      item.start = folder;
      item.folder_id[0] = there.id[0];
      item.folder_id[1] = there.id[1];
      item.base = name;
    }
    // A '.' in a folder part is an extension to the converter, so it appends none.
    if (derive_file_names(item.base.c_str(), nullptr).input != item.base)
      item.base = "././" + item.base;
    if (!output_folder.empty()) {
      item.output = joined(output_folder, derive_file_names(below.c_str(), nullptr).output);
      item.output_start = output_folder;
      item.output_below = at.below;
      item.make_folders = true;
      item.output_base = split(item.output).second;
    } else if (named) {
      std::tie(item.output_start, item.output_base) = split(item.output);
    } else {
      item.output_start = at.start;
      item.output_below = at.below;
      item.output_base = derive_file_names(where.name.c_str(), nullptr).output;
    }
    found.push_back(std::move(item));
  }

  // A file's name that was met, whatever it is: taken when it is a WAV file, refused when it has
  // a WAV name but is none. Names that are not WAV names are left alone.
  void meet(const std::string &name, const platform_entry &entry, const std::string &below,
            bool named, const found_as &where, const located &at) {
    // Whatever its name, it might be a WAV file or a folder of them.
    if (entry.kind == entry_kind::unknown) {
      refuse(name, unlooked, unlooked);
      return;
    }
    if (entry.kind == entry_kind::nowhere || entry.kind == entry_kind::loop) {
      if (entry.link)
        refuse(name,
               entry.kind == entry_kind::loop ? "Not converted: a loop of links!"
                                              : "Not converted: a link that leads nowhere!",
               entry.kind == entry_kind::loop ? link_loop : leads_nowhere);
      return;
    }
    if (!named && !is_wav_name(entry.name))
      return;
    // A link with other hard links is a name of someone's link that anyone may have made.
    if (entry.link && entry.links > 1)
      refuse(name, "Not followed: a link with other hard links!", others_link);
    else if (!named && entry.link && !entry.own_link)
      refuse(name, "Not followed: a link of another user's!", others_link);
    else if (others_hard_linked(entry))
      refuse(name, "Not converted: a hard link to another user's file!", others_hard_link);
    else if (entry.kind == entry_kind::file)
      take(name, entry, below, where, at, named);
    else
      refuse(name, not_a_file_line(entry.kind), not_a_file);
  }

  // Every entry of the open `folder`, named `name`, `below` the place named, reached as `at`.
  void add_folder(const platform_folder &folder, const std::string &name, const std::string &below,
                  located &at) {
    std::vector<platform_entry> entries;
    if (!platform_read_folder(folder, entries))
      refuse(name, "Can't read this folder!", unreadable_folder);
    std::sort(entries.begin(), entries.end(),
              [](const platform_entry &a, const platform_entry &b) { return a.name < b.name; });
    // Read but not entered (no search right): not one of its names can be looked at.
    if (!entries.empty() && std::all_of(entries.begin(), entries.end(), [](const auto &e) {
          return e.kind == entry_kind::unknown;
        })) {
      refuse(name, "Can't read this folder!", unreadable_folder);
      return;
    }
    for (const platform_entry &entry : entries) {
      const std::string child = joined(name, entry.name);
      const std::string child_below = joined(below, entry.name);
      if (entry.kind == entry_kind::folder && entry.link) {
        batch_item item;
        item.input = child;
        item.refused = folder_link;
        item.noted = true;
        found.push_back(std::move(item));
        continue;
      }
      if (entry.kind != entry_kind::folder) {
        meet(child, entry, child_below, false, {{at.folder[0], at.folder[1]}, entry.name}, at);
        continue;
      }
      platform_folder inside;
      if (platform_open_folder(&folder, entry.name, inside)) {
        located inner{at.start, at.below, {entry.id[0], entry.id[1]}};
        inner.below.push_back(entry.name);
        add_folder(inside, child, child_below, inner);
      } else {
        refuse(child, "Can't read this folder!", unreadable_folder);
      }
      platform_close_folder(inside);
    }
  }

  void add_place(const std::string &place) {
    platform_entry entry;
    if (!platform_look_at_place(place, entry)) {
      refuse(place, no_such_place, no_such_place);
      return;
    }
    if (entry.kind != entry_kind::folder) {
      const auto [folder, name] = split(place);
      platform_entry parent;
      platform_look_at_place(folder, parent);
      meet(place, entry, name, true, {{parent.id[0], parent.id[1]}, name},
           {folder, {}, {parent.id[0], parent.id[1]}});
      return;
    }
    platform_folder folder;
    located at{place, {}, {entry.id[0], entry.id[1]}};
    if (platform_open_folder(nullptr, place, folder))
      add_folder(folder, place, "", at);
    else
      refuse(place, "Can't read this folder!", unreadable_folder);
    platform_close_folder(folder);
  }
};

// "a.WAV gives" or "a.WAV and b.Wav give": the other inputs of a clash.
std::string others_of(const batch_plan &plan, const std::vector<std::size_t> &clash,
                      std::size_t self) {
  std::string text;
  std::size_t named = 0;
  for (const std::size_t i : clash) {
    if (i == self)
      continue;
    ++named;
    const bool last = named == clash.size() - 1;
    text += (named == 1 ? "" : last ? " and " : ", ") + quoted_name(plan.items[i].input);
  }
  return text + (clash.size() > 2 ? " give" : " gives");
}

// Each input of a clash, two or more that give one output, is refused alone.
void refuse_clashes(batch_plan &plan, bool fold_case) {
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (std::size_t i = 0; i < plan.items.size(); ++i) {
    const batch_item &item = plan.items[i];
    if (item.refused.empty())
      by_output[fold_case ? lower(item.output) : item.output].push_back(i);
  }
  for (const auto &entry : by_output)
    for (const std::size_t i : entry.second)
      if (entry.second.size() > 1) {
        batch_item &item = plan.items[i];
        item.refused = "Not converted: " + others_of(plan, entry.second, i) + " the same output, " +
                       quoted_name(item.output) + "!";
        item.reason = shared_output;
      }
}

// U+0080 to U+009F in UTF-8 (C2 80 to C2 9F) are controls to a terminal too.
bool control_at(const std::string &name, std::size_t i) {
  const auto c = static_cast<unsigned char>(name[i]);
  return c < 0x20 || c == 0x7F ||
         (c == 0xC2 && i + 1 < name.size() &&
          (static_cast<unsigned char>(name[i + 1]) & 0xE0) == 0x80);
}

// How many bytes the control at `i` takes: two for U+0080 to U+009F.
std::size_t control_bytes(const std::string &name, std::size_t i) {
  return static_cast<unsigned char>(name[i]) == 0xC2 ? 2 : 1;
}

// The control of `bytes` bytes at `i` as $'\ooo', each byte in octal.
std::string escaped(const std::string &name, std::size_t i, std::size_t bytes) {
  std::string text = "$'";
  for (std::size_t b = 0; b < bytes; ++b) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(name[i + b]));
    text += octal;
  }
  return text + '\'';
}

} // namespace

std::string shell_form(const std::string &name) {
  std::string quoted;
  bool open = false; // inside '...'
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool control = control_at(name, i);
    if (open == control) // opened before a printable run, closed before a control
      quoted += '\'';
    open = !control;
    if (control) {
      const std::size_t bytes = control_bytes(name, i);
      quoted += escaped(name, i, bytes);
      i += bytes - 1;
    } else {
      quoted += name[i] == '\'' ? std::string("'\\''") : std::string(1, name[i]);
    }
  }
  return open ? quoted + '\'' : quoted.empty() ? "''" : quoted;
}

std::string quoted_name(const std::string &name) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if (control_at(name, i))
      return shell_form(name);
  return name;
}

bool is_wav_name(const std::string &name) {
  return name.size() > 4 && lower(name.substr(name.size() - 4)) == ".wav";
}

batch_plan make_batch_plan(const std::vector<std::string> &places, bool fold_case,
                           const std::string &output_folder) {
  walk w;
  w.output_folder = output_folder;
  for (const std::string &place : places)
    w.add_place(place);
  batch_plan plan;
  plan.items = std::move(w.found);
  std::stable_sort(plan.items.begin(), plan.items.end(),
                   [](const batch_item &a, const batch_item &b) { return a.input < b.input; });
  refuse_clashes(plan, fold_case);
  return plan;
}

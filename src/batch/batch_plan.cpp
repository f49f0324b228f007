// SPDX-License-Identifier: MIT
// The batch's plan and report.
#include "batch/batch_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/command_line.h"
#include "core/file_names.h"
#include "platform/files.h"
#include "platform/process.h"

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
const char stopped[] = "Stopped!";
const char not_started_on_stop[] = "Not started!";
const char output_folder_in_the_way[] = "A folder of the output is a link or no folder!";

namespace {

const char folder_link[] = "Not followed: a link to a folder.";

// Names are UTF-8 everywhere in the programs, whatever the system's own code page.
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

// The current folder's files are named as a user would type them: a.wav, not ./a.wav.
std::string joined(const std::string &folder, const std::string &name) {
  if (folder.empty() || folder == ".")
    return name;
  const char separator = platform_folder_separator();
  return folder.back() == separator || folder.back() == '/' ? folder + name
                                                            : folder + separator + name;
}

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

// A file with other hard links that its folder's owner does not own, or in a folder that others
// may write in, may be a link to anyone's file elsewhere, which the kernel lets any user make
// unless it is told not to.
bool others_hard_linked(const platform_entry &entry) {
  return !entry.link && entry.kind == entry_kind::file && entry.links > 1 && !entry.folder_owners;
}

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

} // namespace

namespace {

// U+0080 to U+009F in UTF-8 (C2 80 to C2 9F) are controls to a terminal too.
bool control_at(const std::string &name, std::size_t i) {
  const auto c = static_cast<unsigned char>(name[i]);
  return c < 0x20 || c == 0x7F ||
         (c == 0xC2 && i + 1 < name.size() &&
          (static_cast<unsigned char>(name[i + 1]) & 0xE0) == 0x80);
}

// As a shell reads it back: printable runs in '...', each control as $'\ooo'.
std::string shell_form(const std::string &name) {
  std::string quoted;
  bool open = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (control_at(name, i)) {
      if (open)
        quoted += '\'';
      open = false;
      const std::size_t bytes = static_cast<unsigned char>(name[i]) == 0xC2 ? 2 : 1;
      quoted += "$'";
      for (std::size_t b = 0; b < bytes; ++b) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(name[i + b]));
        quoted += octal;
      }
      quoted += '\'';
      i += bytes - 1;
      continue;
    }
    if (!open)
      quoted += '\'';
    open = true;
    quoted += name[i] == '\'' ? std::string("'\\''") : std::string(1, name[i]);
  }
  return open ? quoted + '\'' : quoted.empty() ? "''" : quoted;
}

} // namespace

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
  // Each input of a clash is refused alone; everything else is converted.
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
  return plan;
}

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

batch_result stopped_run(earlier_output earlier) {
  batch_result r;
  r.closing = stopped;
  switch (earlier) {
    case earlier_output::none:
      r.said = "Stopped: nothing was made.";
      break;
    case earlier_output::kept:
      r.said = "Stopped: the earlier output is kept.";
      break;
    case earlier_output::removed:
      r.said = "Stopped: the earlier output is lost: its name was removed!";
      break;
    case earlier_output::replaced:
      r.said = "Stopped: the earlier output is lost: another file has its name!";
      break;
    case earlier_output::changed:
      r.said = "Stopped: the earlier output is lost: it was written over!";
      break;
  }
  return r;
}

batch_result refused_run(const batch_item &item) {
  return {false, item.refused, item.reason, item.noted};
}

batch_result read_run(const std::string &input, const std::string &output,
                      const std::string &printed, int status, const std::string &ended_by,
                      earlier_output earlier) {
  // Windows prints line ends as CR LF; a percentage ends in a CR alone.
  std::string messages;
  for (std::size_t i = 0; i < printed.size(); ++i)
    if (!(printed[i] == '\r' && i + 1 < printed.size() && printed[i + 1] == '\n'))
      messages += printed[i];
  batch_result r;
  r.converted = status == 0 && ended_by.empty();
  // The banner and the names come first, as the converter prints them.
  const std::string names = "Converting: " + input + "\n        to: " + output + "\n\n";
  const std::size_t start = messages.find(names);
  std::vector<std::string> said;
  if (start != std::string::npos) {
    // The rest is one message a block, a block ending in an empty line; percentages end in a
    // carriage return, so what follows the last one is the message.
    std::size_t at = start + names.size();
    while (at < messages.size()) {
      std::size_t end = messages.find("\n\n", at);
      if (end == std::string::npos)
        end = messages.size();
      std::string block = messages.substr(at, end - at);
      const std::size_t cr = block.rfind('\r');
      if (cr != std::string::npos)
        block.erase(0, cr + 1);
      if (!block.empty() && block.rfind("Input file is ", 0) != 0)
        said.push_back(block);
      at = end + 2;
    }
  }
  // A run that a signal ended said no closing message of its own.
  if (!ended_by.empty())
    said.push_back("Ended by " + ended_by + "!");
  if (said.empty())
    said.emplace_back("No closing message!");
  r.closing = said.back();
  for (const std::string &s : said)
    r.said += (r.said.empty() ? "" : " ") + s;
  // Told only as it is found now.
  if (!r.converted) {
    switch (earlier) {
      case earlier_output::none:
        break;
      case earlier_output::kept:
        r.said += " The earlier output is kept.";
        break;
      case earlier_output::removed:
        r.said += " The earlier output is lost: its name was removed!";
        break;
      case earlier_output::replaced:
        r.said += " The earlier output is lost: another file has its name!";
        break;
      case earlier_output::changed:
        r.said += " The earlier output is lost: it was written over!";
        break;
    }
  }
  return r;
}

namespace {

// Why a refusal happened, as far as a look at its files tells.
enum class cause {
  any,
  not_there,
  no_read_right,
  not_wav,
  folder_blocks,
  earlier_blocks,
  wav_there
};

// How a file is mended: re-saved plainly beside it under a new name, by sox, or by ffmpeg for
// sound of another kind (sox reads a file by its extension, and Debian's reads no MP3).
enum class mend { none, plain, rate, other_kind };

// What an advice names when it gives no command: the input, or what blocks its output (the
// output, or the folder that may not hold it).
enum class subject { input, output };

struct advice_row {
  const char *message;
  cause when;
  const char *text;
  mend how;
  subject names;
};

const char not_wav_text[] = "it is not a WAV file at all (it does not start RIFF...WAVE); if it "
                            "holds sound of another kind (an MP3), ffmpeg re-saves it as WAV "
                            "beside it, which can then be converted";
const char plain_text[] = "re-save it plainly with sox beside it, under a name of its own, "
                          "which can then be converted";

// Every kind of refusal in the order the summary and the advice give them, the README's: the
// converter's messages, then the batch's own; for each message, its causes.
const advice_row advice_rows[] = {
    {"Can't open infile!", cause::not_there, "it is not there: check the name", mend::none,
     subject::input},
    {"Can't open infile!", cause::no_read_right,
     "the user running the conversion may not read it: give that user the right to read it, or "
     "convert it as its owner",
     mend::none, subject::input},
    {"Can't open infile!", cause::any,
     "it is no regular file of the user's own (a FIFO, or a link planted in a shared folder): "
     "convert a copy of what it holds",
     mend::none, subject::input},
    {"Infile and outfile are the same file!", cause::any,
     "its output's name leads to the input (a link): give another output name, or -o FOLDER to a "
     "batch",
     mend::none, subject::output},
    {"Can't create outfile!", cause::folder_blocks,
     "the user running the conversion may not make files in this folder: give that user the "
     "right to write in it, or give another output folder (-o FOLDER to a batch)",
     mend::none, subject::output},
    {"Can't create outfile!", cause::wav_there,
     "the output's name holds a WAV file, which is never written over: move that file away, or "
     "give another output name or folder (-o FOLDER to a batch)",
     mend::none, subject::output},
    {"Can't create outfile!", cause::earlier_blocks,
     "the user running the conversion may not write this earlier output: give that user the "
     "right to write it, or give another output name or folder (-o FOLDER to a batch)",
     mend::none, subject::output},
    {"Can't create outfile!", cause::any, "give another output name or folder", mend::none,
     subject::output},
    {"Can't read WAV header!", cause::not_wav, not_wav_text, mend::other_kind, subject::input},
    {"Can't read WAV header!", cause::any, "the file is cut short: make or copy it again",
     mend::none, subject::input},
    {"Unknown WAV format!", cause::not_wav, not_wav_text, mend::other_kind, subject::input},
    {"Unknown WAV format!", cause::any, plain_text, mend::plain, subject::input},
    {"WAV isn't in PCM format!", cause::any, plain_text, mend::plain, subject::input},
    {"The number of bits per sample must be 8 or 16!", cause::any, plain_text, mend::plain,
     subject::input},
    {"The number of channels must be 1 or 2!", cause::any, plain_text, mend::plain, subject::input},
    {"Sampling rate of the WAV must be 8 kHz or greater!", cause::any,
     "re-save it at 8000 Hz with sox beside it, under a name of its own, which can then be "
     "converted",
     mend::rate, subject::input},
    {"Incorrect WAV file size!", cause::any,
     "the file is damaged: re-save what it holds with sox beside it, under a name of its own, "
     "which can then be converted",
     mend::plain, subject::input},
    {"Can't read infile!", cause::any, "check the disk or the network share", mend::none,
     subject::input},
    {"Can't write to outfile!", cause::any, "make room and run again", mend::none, subject::output},
    {"Not enough memory!", cause::any, "close other programs and run again", mend::none,
     subject::input},
    {no_such_place, cause::any, "check the name", mend::none, subject::input},
    {unreadable_folder, cause::any,
     "give the batch's user the right to read and enter it (and to write in it, for outputs "
     "beside the inputs), or convert it as its owner",
     mend::none, subject::input},
    {unlooked, cause::any,
     "check the disk or the network share, and the right to enter the folder it is in", mend::none,
     subject::input},
    {not_a_file, cause::any, "convert what it gives from a file, or through the converter itself",
     mend::none, subject::input},
    {leads_nowhere, cause::any, "mend or remove the link", mend::none, subject::input},
    {link_loop, cause::any, "mend or remove the link", mend::none, subject::input},
    {others_link, cause::any, "name it on the command line to have it followed", mend::none,
     subject::input},
    {shared_output, cause::any, "rename or move one of them and run again", mend::none,
     subject::input},
    {others_hard_link, cause::any, "copy it to a file of your own, or convert it as its owner",
     mend::none, subject::input},
    {folder_moved, cause::any, "run the batch again once the tree is left as it is", mend::none,
     subject::input},
    {output_folder_in_the_way, cause::any, "move it away, or give another output folder",
     mend::none, subject::output},
    {stopped, cause::any, "run the batch again: it converts what is left", mend::none,
     subject::input},
};
constexpr std::size_t row_count = sizeof advice_rows / sizeof advice_rows[0];

// The row of advice for `message` when its cause is `why`, or row_count if none is. The rows of
// a message end in one for any cause, so that row also places the message in the fixed order.
std::size_t row_of(const std::string &message, cause why = cause::any) {
  for (std::size_t i = 0; i < row_count; ++i)
    if (message == advice_rows[i].message &&
        (advice_rows[i].when == why || advice_rows[i].when == cause::any))
      return i;
  return row_count;
}

// True when the start of a file rules out a WAV file: RIFF (or RIFX, RF64), a size, WAVE.
bool no_wav_start(const platform_name_facts &facts) {
  const auto prefix_of = [&](std::size_t at, const char *word) {
    for (std::size_t i = 0; i < 4 && at + i < facts.start_size; ++i)
      if (facts.start[at + i] != static_cast<unsigned char>(word[i]))
        return false;
    return true;
  };
  const bool riff = prefix_of(0, "RIFF") || prefix_of(0, "RIFX") || prefix_of(0, "RF64");
  return !riff || !prefix_of(8, "WAVE");
}

std::string folder_of(const std::string &name) {
  const std::string folder = from_path(to_path(name).parent_path());
  return folder.empty() ? "." : folder;
}

// The cause of a refusal with the closing message `message`, and the name its advice is about.
cause cause_of(const std::string &message, const batch_item &item, std::string &blocker) {
  if (message == "Can't open infile!") {
    const platform_name_facts in = platform_look_at_name(item.input);
    return !in.there ? cause::not_there : !in.may_read ? cause::no_read_right : cause::any;
  }
  if (message == "Can't read WAV header!" || message == "Unknown WAV format!") {
    const platform_name_facts in = platform_look_at_name(item.input);
    return in.file && in.may_read && no_wav_start(in) ? cause::not_wav : cause::any;
  }
  if (message != "Can't create outfile!")
    return cause::any;
  // The nearest folder there is on the way to the output: the one that is not, or that the
  // user may not write in, is what blocks it.
  std::string folder = folder_of(item.output);
  platform_name_facts in_folder = platform_look_at_name(folder);
  for (std::string up; !in_folder.there && (up = folder_of(folder)) != folder;) {
    folder = up;
    in_folder = platform_look_at_name(folder);
  }
  blocker = folder;
  if (!in_folder.may_write)
    return cause::folder_blocks;
  blocker = item.output;
  // What the converter never writes over: a file that starts RIFF, a size, WAVE.
  const platform_name_facts out = platform_look_at_name(item.output);
  if (out.file && out.start_size >= 12 && std::equal(out.start, out.start + 4, "RIFF") &&
      std::equal(out.start + 8, out.start + 12, "WAVE"))
    return cause::wav_there;
  return out.there && !out.may_write ? cause::earlier_blocks : cause::any;
}

// `name` as a shell reads it, whatever it holds: in single quotes, each control as $'\ooo'; for
// cmd, in double quotes (which no Windows name holds). A name that starts with '-' is no option.
std::string shell_quoted(const std::string &name, bool cmd) {
  const std::string safe =
      name.starts_with('-') ? std::string(".") + platform_folder_separator() + name : name;
  if (cmd)
    return '"' + safe + '"';
  return shell_form(safe);
}

// A name beside `input` for its mend, which is not there, nor is the output it would give, nor
// taken by another mend of this advice.
std::string mend_name(const std::string &input, std::vector<std::string> &taken) {
  std::string stem = input;
  const std::string base = from_path(to_path(input).filename());
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0)
    stem.erase(stem.size() - (base.size() - dot));
  for (int n = 1;; ++n) {
    const std::string name = stem + "-plain" + (n == 1 ? "" : "-" + std::to_string(n));
    const bool free = !platform_look_at_name(name + ".wav").there &&
                      !platform_look_at_name(name + ".GSM").there &&
                      std::find(taken.begin(), taken.end(), lower(name)) == taken.end();
    if (free) {
      taken.push_back(lower(name));
      return name + ".wav";
    }
  }
}

// The mend of `input` as one line to paste, which writes nothing over anything there.
std::string mend_line(mend how, const std::string &input, const std::string &output, bool cmd) {
  const std::string in = shell_quoted(input, cmd);
  const std::string out = shell_quoted(output, cmd);
  if (how == mend::other_kind) // ffmpeg -n never replaces a file
    return "ffmpeg -n -i " + in + " -ac 1 -c:a pcm_s16le " + out;
  const std::string options =
      how == mend::rate ? " -r 8000 -e signed-integer -b 16 " : " -e signed-integer -b 16 -c 1 ";
  return (cmd ? "if not exist " + out + " sox " : "[ -e " + out + " ] || sox ") + in + options +
         out;
}

} // namespace

std::vector<std::string> refusal_kinds() {
  std::vector<std::string> kinds;
  for (const advice_row &row : advice_rows)
    if (kinds.empty() || kinds.back() != row.message)
      kinds.emplace_back(row.message);
  return kinds;
}

std::vector<std::string> advice_texts(const std::string &message) {
  std::vector<std::string> texts;
  for (const advice_row &row : advice_rows) {
    if (message != row.message)
      continue;
    texts.emplace_back(row.text);
    if (row.how != mend::none)
      texts.push_back(mend_line(row.how, "odd.wav", "odd-plain.wav", false));
  }
  return texts;
}

std::string batch_summary(const std::vector<batch_result> &results) {
  std::size_t converted = 0;
  std::size_t noted = 0;
  std::map<std::pair<std::size_t, std::string>, std::size_t> reasons; // in the fixed order
  for (const batch_result &r : results) {
    converted += r.converted ? 1 : 0;
    noted += r.noted ? 1 : 0;
    if (!r.converted && !r.noted)
      ++reasons[{row_of(r.closing), r.closing}];
  }
  std::string text = std::to_string(converted) + " converted, " +
                     std::to_string(results.size() - converted - noted) + " refused";
  const char *between = " (";
  for (const auto &[reason, count] : reasons) {
    text += between + std::to_string(count) + " " + reason.second;
    between = ", ";
  }
  text += reasons.empty() ? "" : ")";
  if (noted > 0)
    text += "; " + std::to_string(noted) +
            (noted == 1 ? " link to a folder" : " links to folders") + " not followed";
  return text + ".";
}

std::vector<std::string> batch_advice(const batch_plan &plan,
                                      const std::vector<batch_result> &results, bool cmd) {
  // Each kind met, and its files (for a mend) or the names it is about, in name order.
  std::map<std::size_t, std::vector<std::string>> met;
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < results.size() && i < plan.items.size(); ++i) {
    const batch_result &r = results[i];
    const batch_item &item = plan.items[i];
    if (r.converted || r.noted)
      continue;
    std::string blocker;
    const cause why = cause_of(r.closing, item, blocker);
    const std::size_t row = row_of(r.closing, why);
    if (row == row_count)
      continue;
    const advice_row &a = advice_rows[row];
    std::vector<std::string> &lines = met[row];
    if (a.how != mend::none) {
      lines.push_back("    " + mend_line(a.how, item.input, mend_name(item.input, taken), cmd));
      continue;
    }
    const std::string name = quoted_name(a.names == subject::input ? item.input
                                         : blocker.empty()         ? item.output
                                                                   : blocker);
    if (std::find(lines.begin(), lines.end(), name) == lines.end())
      lines.push_back(name);
  }
  std::vector<std::string> advice;
  for (const auto &[row, lines] : met) {
    const advice_row &a = advice_rows[row];
    if (a.how != mend::none) {
      advice.push_back("For \"" + std::string(a.message) + "\": " + a.text + ":");
      advice.insert(advice.end(), lines.begin(), lines.end());
      continue;
    }
    std::string names;
    for (const std::string &name : lines)
      names += (names.empty() ? "" : ", ") + name;
    advice.push_back("For \"" + std::string(a.message) + "\" (" + names + "): " + a.text);
  }
  return advice;
}

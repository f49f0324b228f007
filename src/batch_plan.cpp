// SPDX-License-Identifier: MIT
// The batch's plan and report.
#include "batch_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "command_line.h"
#include "file_names.h"
#include "platform.h"

namespace fs = std::filesystem;

const char no_such_place[] = "No such file or folder!";
const char shared_output[] = "Another input gives the same output!";
const char unreadable_folder[] = "Can't read this folder!";
const char not_a_file[] = "Not a file!";
const char leads_nowhere[] = "A link that leads nowhere!";
const char link_loop[] = "A loop of links!";
const char others_link[] = "A link of another user's!";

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
    case entry_kind::folder:
      return "Not converted: a folder, not a file!";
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

// The walk of the places named: what it finds, each name once.
struct walk {
  std::vector<batch_item> found;
  // The names taken. A name reached twice (`d` and `./d`) is converted once; two names of one
  // file (hard links) are two inputs, each with its own output.
  std::vector<found_as> seen;
  std::string output_folder;

  void refuse(const std::string &name, const std::string &line, const char *reason) {
    found.push_back({name, "", "", line, reason, false, false});
  }

  void take(const std::string &input, const platform_entry &entry, const std::string &below,
            const found_as &where) {
    if ((where.folder[0] != 0 || where.folder[1] != 0) &&
        std::find(seen.begin(), seen.end(), where) != seen.end())
      return;
    seen.push_back(where);
    const file_names names = derive_file_names(input.c_str(), nullptr);
    std::string output = names.output;
    if (!output_folder.empty())
      output = joined(output_folder, derive_file_names(below.c_str(), nullptr).output);
    // A link named is followed here, where the conversion would follow only its user's own; and a
    // '.' in a folder part is an extension to the converter, so it appends none.
    std::string run_as = entry.link ? platform_resolved_name(input) : input;
    if (derive_file_names(run_as.c_str(), nullptr).input != run_as)
      run_as = run_as[0] == '/' ? "/." + run_as : "././" + run_as;
    found.push_back({input, output, run_as, "", "", false, false});
  }

  // A file's name that was met, whatever it is: taken when it is a WAV file, refused when it has
  // a WAV name but is none. Names that are not WAV names are left alone.
  void meet(const std::string &name, const platform_entry &entry, const std::string &below,
            bool named, const found_as &where) {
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
    if (!named && entry.link && !entry.own_link)
      refuse(name, "Not followed: a link of another user's!", others_link);
    else if (entry.kind == entry_kind::file)
      take(name, entry, below, where);
    else
      refuse(name, not_a_file_line(entry.kind), not_a_file);
  }

  // Every entry of the open `folder`, named `name`, `below` the place named; `id` tells which
  // folder it is.
  void add_folder(const platform_folder &folder, const std::string &name, const std::string &below,
                  const std::uint64_t (&id)[2]) {
    std::vector<platform_entry> entries;
    if (!platform_read_folder(folder, entries))
      refuse(name, "Can't read this folder!", unreadable_folder);
    std::sort(entries.begin(), entries.end(),
              [](const platform_entry &a, const platform_entry &b) { return a.name < b.name; });
    for (const platform_entry &entry : entries) {
      const std::string child = joined(name, entry.name);
      const std::string child_below = joined(below, entry.name);
      if (entry.kind == entry_kind::folder && entry.link) {
        found.push_back({child, "", "", folder_link, "", true, false});
        continue;
      }
      if (entry.kind != entry_kind::folder) {
        meet(child, entry, child_below, false, {{id[0], id[1]}, entry.name});
        continue;
      }
      if (is_wav_name(entry.name))
        refuse(child, not_a_file_line(entry.kind), not_a_file);
      platform_folder inside;
      if (platform_open_folder(&folder, entry.name, inside))
        add_folder(inside, child, child_below, entry.id);
      else
        refuse(child, "Can't read this folder!", unreadable_folder);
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
      const fs::path path = to_path(place);
      platform_entry parent;
      const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
      platform_look_at_place(from_path(folder), parent);
      meet(place, entry, from_path(path.filename()), true,
           {{parent.id[0], parent.id[1]}, from_path(path.filename())});
      return;
    }
    platform_folder folder;
    if (platform_open_folder(nullptr, place, folder))
      add_folder(folder, place, "", entry.id);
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

std::string quoted_name(const std::string &name) {
  // U+0080 to U+009F in UTF-8 (C2 80 to C2 9F) are controls to a terminal too.
  const auto control_at = [&](std::size_t i) {
    const auto c = static_cast<unsigned char>(name[i]);
    return c < 0x20 || c == 0x7F ||
           (c == 0xC2 && i + 1 < name.size() &&
            (static_cast<unsigned char>(name[i + 1]) & 0xE0) == 0x80);
  };
  bool plain = true;
  for (std::size_t i = 0; i < name.size() && plain; ++i)
    plain = !control_at(i);
  if (plain)
    return name;
  // As a shell reads it back: printable runs in '...', each control as $'\ooo'.
  std::string quoted;
  bool open = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (control_at(i)) {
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
  return open ? quoted + '\'' : quoted;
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
    batch_item &item = plan.items[i];
    if (item.refused.empty())
      by_output[fold_case ? lower(item.output) : item.output].push_back(i);
    platform_entry there;
    item.earlier = !item.output.empty() && platform_look_at_place(item.output, there) &&
                   there.kind == entry_kind::file && !there.link;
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

bool make_output_folders(const batch_item &item) {
  std::error_code error;
  const fs::path folder = to_path(item.output).parent_path();
  return folder.empty() || fs::create_directories(folder, error) || !error;
}

batch_result refused_run(const batch_item &item) {
  return {false, item.refused, item.reason, item.noted};
}

batch_result read_run(const batch_item &item, const std::string &printed, int status,
                      const std::string &ended_by) {
  // Windows prints line ends as CR LF; a percentage ends in a CR alone.
  std::string messages;
  for (std::size_t i = 0; i < printed.size(); ++i)
    if (!(printed[i] == '\r' && i + 1 < printed.size() && printed[i + 1] == '\n'))
      messages += printed[i];
  batch_result r;
  r.converted = status == 0 && ended_by.empty();
  // The banner and the names come first, as the converter prints them.
  const std::string names = "Converting: " + item.run_as + "\n        to: " + item.output + "\n\n";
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
  if (!r.converted && item.earlier)
    r.said += " The earlier output is kept.";
  return r;
}

namespace {

// What to do about each message, as the README's table of refusals says it.
const char resave[] = "sox odd.wav -e signed-integer -b 16 -c 1 plain.wav";
const std::pair<const char *, std::string> advice_for[] = {
    {"Can't open infile!", "check the name; an input without an extension gets .WAV appended "
                           "(SONG opens SONG.WAV)"},
    {"Infile and outfile are the same file!", "give another output name"},
    {"Can't create outfile!", "give another output name or folder"},
    {"Can't read WAV header!", "the file is cut short: make or copy it again"},
    {"Unknown WAV format!", std::string("re-save it plainly: ") + resave},
    {"WAV isn't in PCM format!", resave},
    {"The number of bits per sample must be 8 or 16!", resave},
    {"The number of channels must be 1 or 2!", resave},
    {"Sampling rate of the WAV must be 8 kHz or greater!",
     "sox slow.wav -r 8000 -e signed-integer -b 16 fast.wav"},
    {"Incorrect WAV file size!", "the file is damaged; re-save it with sox"},
    {"Can't read infile!", "check the disk or the network share"},
    {"Can't write to outfile!", "make room and run again"},
    {"Not enough memory!", "close other programs and run again"},
    {shared_output, "rename or move one of them and run again"},
    {no_such_place, "check the name"},
    {unreadable_folder, "give the batch's user the right to read it, or convert it as its owner"},
    {not_a_file, "convert what it gives from a file, or through the converter itself"},
    {leads_nowhere, "mend or remove the link"},
    {link_loop, "mend or remove the link"},
    {others_link, "name it on the command line to have it followed"},
};

} // namespace

const std::string *advice_for_message(const std::string &message) {
  for (const auto &[said, advice] : advice_for)
    if (message == said)
      return &advice;
  return nullptr;
}

std::string batch_summary(const std::vector<batch_result> &results) {
  std::size_t converted = 0;
  std::size_t noted = 0;
  std::vector<std::pair<std::string, std::size_t>> reasons; // in the order first met
  for (const batch_result &r : results) {
    if (r.converted || r.noted) {
      converted += r.converted ? 1 : 0;
      noted += r.noted ? 1 : 0;
      continue;
    }
    auto it = std::find_if(reasons.begin(), reasons.end(),
                           [&](const auto &reason) { return reason.first == r.closing; });
    if (it == reasons.end())
      reasons.emplace_back(r.closing, 1);
    else
      ++it->second;
  }
  std::string text = std::to_string(converted) + " converted, " +
                     std::to_string(results.size() - converted - noted) + " refused";
  for (std::size_t i = 0; i < reasons.size(); ++i)
    text += (i == 0 ? " (" : ", ") + std::to_string(reasons[i].second) + " " + reasons[i].first;
  text += reasons.empty() ? "" : ")";
  if (noted > 0)
    text += "; " + std::to_string(noted) +
            (noted == 1 ? " link to a folder" : " links to folders") + " not followed";
  return text + ".";
}

std::vector<std::string> batch_advice(const std::vector<batch_result> &results) {
  std::vector<std::string> said;
  std::vector<std::string> advice;
  for (const batch_result &r : results) {
    if (r.converted || r.noted || std::find(said.begin(), said.end(), r.closing) != said.end())
      continue;
    said.push_back(r.closing);
    if (const std::string *what = advice_for_message(r.closing))
      advice.push_back("For \"" + r.closing + "\": " + *what);
  }
  return advice;
}

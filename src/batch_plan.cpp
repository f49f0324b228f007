// SPDX-License-Identifier: MIT
// The batch's plan and report.
#include "batch_plan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "command_line.h"
#include "file_names.h"

namespace fs = std::filesystem;

const char no_such_place[] = "No such file or folder!";
const char shared_output[] = "Another input gives the same output!";

namespace {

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

// The WAV files below `folder`, subfolders included; links to folders are not followed, so a
// loop of links cannot make the walk endless.
void add_folder(const fs::path &folder, std::vector<std::string> &found) {
  std::error_code error;
  const auto options = fs::directory_options::skip_permission_denied;
  for (fs::recursive_directory_iterator it(folder, options, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code type_error;
    if (it->is_regular_file(type_error) && is_wav_name(from_path(it->path().filename()))) {
      // The current folder's files are named as a user would type them: a.wav, not ./a.wav.
      const fs::path name = folder == "." ? it->path().lexically_relative(".") : it->path();
      found.push_back(from_path(name));
    }
  }
}

} // namespace

bool is_wav_name(const std::string &name) {
  return name.size() > 4 && lower(name.substr(name.size() - 4)) == ".wav";
}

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
    text += (named == 1 ? "" : last ? " and " : ", ") + shown_name(plan.items[i].input);
  }
  return text + (clash.size() > 2 ? " give" : " gives");
}

batch_plan make_batch_plan(const std::vector<std::string> &places, bool fold_case) {
  batch_plan plan;
  std::vector<std::string> found;
  std::vector<std::string> missing;
  for (const std::string &place : places) {
    std::error_code error;
    const fs::file_status status = fs::status(to_path(place), error);
    if (fs::is_directory(status))
      add_folder(to_path(place), found);
    else if (fs::is_regular_file(status))
      found.push_back(place);
    else
      missing.push_back(place);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (const std::string &input : found) {
    const file_names names = derive_file_names(input.c_str(), nullptr);
    by_output[fold_case ? lower(names.output) : names.output].push_back(plan.items.size());
    plan.items.push_back({names.input, names.output, "", ""});
  }
  // Each input of a clash is refused alone; everything else is converted.
  for (const auto &entry : by_output)
    for (const std::size_t i : entry.second)
      if (entry.second.size() > 1) {
        batch_item &item = plan.items[i];
        item.refused = "Not converted: " + others_of(plan, entry.second, i) + " the same output, " +
                       shown_name(item.output) + "!";
        item.reason = shared_output;
      }
  for (const std::string &place : missing)
    plan.items.push_back({place, "", no_such_place, no_such_place});
  std::stable_sort(plan.items.begin(), plan.items.end(),
                   [](const batch_item &a, const batch_item &b) { return a.input < b.input; });
  return plan;
}

batch_result refused_run(const batch_item &item) {
  return {false, item.refused, item.reason};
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
  const std::string names = "Converting: " + item.input + "\n        to: " + item.output + "\n\n";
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
  return r;
}

std::string batch_summary(const std::vector<batch_result> &results) {
  std::size_t converted = 0;
  std::vector<std::pair<std::string, std::size_t>> reasons; // in the order first met
  for (const batch_result &r : results) {
    if (r.converted) {
      ++converted;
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
                     std::to_string(results.size() - converted) + " refused";
  for (std::size_t i = 0; i < reasons.size(); ++i)
    text += (i == 0 ? " (" : ", ") + std::to_string(reasons[i].second) + " " + reasons[i].first;
  return text + (reasons.empty() ? "." : ").");
}

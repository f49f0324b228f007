// SPDX-License-Identifier: MIT
// The batch's plan and report.
#include "batch_plan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "file_names.h"

namespace fs = std::filesystem;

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

batch_plan make_batch_plan(const std::vector<std::string> &places, bool fold_case) {
  batch_plan plan;
  std::vector<std::string> found;
  for (const std::string &place : places) {
    std::error_code error;
    const fs::file_status status = fs::status(to_path(place), error);
    if (fs::is_directory(status))
      add_folder(to_path(place), found);
    else if (fs::is_regular_file(status))
      found.push_back(place);
    else
      plan.missing.push_back(place);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::map<std::string, std::vector<std::size_t>> by_output;
  for (const std::string &input : found) {
    const file_names names = derive_file_names(input.c_str(), nullptr);
    by_output[fold_case ? lower(names.output) : names.output].push_back(plan.items.size());
    plan.items.push_back({names.input, names.output});
  }
  for (const auto &entry : by_output)
    if (entry.second.size() > 1)
      plan.clashes.push_back(entry.second);
  return plan;
}

batch_result read_run(const batch_item &item, const std::string &printed, int status) {
  // Windows prints line ends as CR LF; a percentage ends in a CR alone.
  std::string messages;
  for (std::size_t i = 0; i < printed.size(); ++i)
    if (!(printed[i] == '\r' && i + 1 < printed.size() && printed[i + 1] == '\n'))
      messages += printed[i];
  batch_result r;
  r.converted = status == 0;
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
  if (said.empty())
    said.emplace_back(status < 0 ? "The converter could not be run!" : "No closing message!");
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

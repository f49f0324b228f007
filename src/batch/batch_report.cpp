// SPDX-License-Identifier: MIT
// The batch's report: each run read into a line, the lines in the plan's order, the summary and
// the advice.
#include "batch/batch_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "core/messages.h"
#include "core/wav_header.h"
#include "platform/files.h"
#include "platform/folders.h"

const char not_started[] = "Not converted: the converter could not be run!";
const char end_lost[] = "Not converted: how the conversion ended was lost!";
const char not_started_on_stop[] = "Not started!";

namespace {

const char stopped[] = "Stopped!";
const char live_line[] = "%zu of %zu done\r";

// What became of an earlier output, as a stopped run's line tells it and as another's ends.
struct earlier_told {
  earlier_output earlier;
  const char *on_stop;
  const char *otherwise;
};

const earlier_told earlier_texts[] = {
    {earlier_output::none, "Stopped: nothing was made.", ""},
    {earlier_output::kept, "Stopped: the earlier output is kept.", " The earlier output is kept."},
    {earlier_output::removed, "Stopped: the earlier output is lost: its name was removed!",
     " The earlier output is lost: its name was removed!"},
    {earlier_output::replaced, "Stopped: the earlier output is lost: another file has its name!",
     " The earlier output is lost: another file has its name!"},
    {earlier_output::changed, "Stopped: the earlier output is lost: it was written over!",
     " The earlier output is lost: it was written over!"},
};

const earlier_told &told_of(earlier_output earlier) {
  return *std::find_if(std::begin(earlier_texts), std::end(earlier_texts),
                       [&](const earlier_told &t) { return t.earlier == earlier; });
}

// Windows prints line ends as CR LF; a percentage ends in a CR alone.
std::string without_cr_lf(const std::string &printed) {
  std::string messages;
  for (std::size_t i = 0; i < printed.size(); ++i)
    if (!(printed[i] == '\r' && i + 1 < printed.size() && printed[i + 1] == '\n'))
      messages += printed[i];
  return messages;
}

// The messages after the banner and the names, which come first as the converter prints them:
// one message a block, a block ending in an empty line; percentages end in a carriage return, so
// what follows the last one is the message. The input's description is no message.
std::vector<std::string> messages_after(const std::string &messages, const std::string &names) {
  std::vector<std::string> said;
  const std::string description_begins = description_start();
  const std::size_t start = messages.find(names);
  if (start == std::string::npos)
    return said;
  for (std::size_t at = start + names.size(); at < messages.size();) {
    std::size_t end = messages.find("\n\n", at);
    if (end == std::string::npos)
      end = messages.size();
    std::string block = messages.substr(at, end - at);
    const std::size_t cr = block.rfind('\r');
    if (cr != std::string::npos)
      block.erase(0, cr + 1);
    if (!block.empty() && block.rfind(description_begins, 0) != 0)
      said.push_back(block);
    at = end + 2;
  }
  return said;
}

} // namespace

batch_result refused_run(const batch_item &item) {
  return {false, item.refused, item.reason, item.noted};
}

batch_result read_run(const std::string &input, const std::string &output,
                      const std::string &printed, int status, const std::string &ended_by,
                      earlier_output earlier) {
  const std::string names = converting_label + input + to_label + output + "\n\n";
  std::vector<std::string> said = messages_after(without_cr_lf(printed), names);
  // A run that a signal ended said no closing message of its own.
  if (!ended_by.empty())
    said.push_back("Ended by " + ended_by + "!");
  if (said.empty())
    said.emplace_back("No closing message!");
  batch_result r;
  r.converted = status == 0 && ended_by.empty();
  r.closing = said.back();
  for (const std::string &s : said)
    r.said += (r.said.empty() ? "" : " ") + s;
  // Told only as it is found now.
  if (!r.converted)
    r.said += told_of(earlier).otherwise;
  return r;
}

batch_result stopped_run(earlier_output earlier) {
  batch_result r;
  r.closing = stopped;
  r.said = told_of(earlier).on_stop;
  return r;
}

batch_result ended_run(const run_end &end, bool by_stop) {
  return by_stop
             ? stopped_run(end.earlier)
             : read_run(end.input, end.output, end.printed, end.status, end.ended_by, end.earlier);
}

std::string left_on_stop(std::size_t left) {
  return (left == 1 ? "Stopped before it was started: " : "Stopped before they were started: ") +
         std::to_string(left) + (left == 1 ? " file.\n" : " files.\n");
}

void batch_lines::record(std::size_t item, const batch_result &result) {
  results[item] = result;
  finished[item] = true;
  ++done;
}

void batch_lines::record_refusals() {
  for (std::size_t item = 0; item < plan.items.size(); ++item)
    if (!plan.items[item].refused.empty())
      record(item, refused_run(plan.items[item]));
}

void batch_lines::print_lines() {
  std::string text;
  for (; shown < plan.items.size() && finished[shown]; ++shown) {
    if (results[shown].said.empty()) // never started, counted on a line of their own
      continue;
    std::string line = quoted_name(plan.items[shown].input) + ": " + results[shown].said;
    if (console) // over the live line
      line.resize(std::max<std::size_t>(line.size(), 32), ' ');
    text += line + "\n";
  }
  if (console && done < plan.items.size()) {
    char live[64];
    std::snprintf(live, sizeof live, live_line, done, plan.items.size());
    text += live;
  }
  print(text);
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
  if (message == without_blank_line(cant_open)) {
    const platform_name_facts in = platform_look_at_name(item.input);
    return !in.there ? cause::not_there : !in.may_read ? cause::no_read_right : cause::any;
  }
  if (message == without_blank_line(cant_read_header) ||
      message == without_blank_line(unknown_format)) {
    const platform_name_facts in = platform_look_at_name(item.input);
    return in.file && in.may_read && no_wav_start(in) ? cause::not_wav : cause::any;
  }
  if (message != without_blank_line(cant_create))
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
  // What the converter never writes over: a file that starts as a WAV does.
  const platform_name_facts out = platform_look_at_name(item.output);
  if (out.file && wav_start(out.start, out.start_size))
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
    // Appended to: in "-" + a number, GCC 12 for Windows sees an overlap that is none.
    std::string name = stem + "-plain";
    if (n > 1)
      name += '-' + std::to_string(n);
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

namespace {

// Each kind of refusal met, by its row, and its files (for a mend) or the names it is about, in
// name order.
using kinds_met = std::map<std::size_t, std::vector<std::string>>;

// Adds what `item`'s refusal `r` is about to the kind it is of.
void meet_refusal(const batch_item &item, const batch_result &r, bool cmd, kinds_met &met,
                  std::vector<std::string> &taken) {
  std::string blocker;
  const cause why = cause_of(r.closing, item, blocker);
  const std::size_t row = row_of(r.closing, why);
  if (row == row_count)
    return;
  const advice_row &a = advice_rows[row];
  std::vector<std::string> &lines = met[row];
  if (a.how != mend::none) {
    lines.push_back("    " + mend_line(a.how, item.input, mend_name(item.input, taken), cmd));
    return;
  }
  const std::string name = quoted_name(a.names == subject::input ? item.input
                                       : blocker.empty()         ? item.output
                                                                 : blocker);
  if (std::find(lines.begin(), lines.end(), name) == lines.end())
    lines.push_back(name);
}

// The advice of one kind met: a line, then its mends; or a line that names what it is about.
void add_advice(const advice_row &a, const std::vector<std::string> &lines,
                std::vector<std::string> &advice) {
  if (a.how != mend::none) {
    advice.push_back("For \"" + std::string(a.message) + "\": " + a.text + ":");
    advice.insert(advice.end(), lines.begin(), lines.end());
    return;
  }
  std::string names;
  for (const std::string &name : lines)
    names += (names.empty() ? "" : ", ") + name;
  advice.push_back("For \"" + std::string(a.message) + "\" (" + names + "): " + a.text);
}

} // namespace

std::vector<std::string> batch_advice(const batch_plan &plan,
                                      const std::vector<batch_result> &results, bool cmd) {
  kinds_met met;
  std::vector<std::string> taken;
  for (std::size_t i = 0; i < results.size() && i < plan.items.size(); ++i)
    if (!results[i].converted && !results[i].noted)
      meet_refusal(plan.items[i], results[i], cmd, met, taken);
  std::vector<std::string> advice;
  for (const auto &[row, lines] : met)
    add_advice(advice_rows[row], lines, advice);
  return advice;
}

// SPDX-License-Identifier: MIT
// The output's life: which outputs are refused, how one is opened or made, committed and given up.
#include "output/output_file.h"

#include <cstring>

#include "core/command_line.h"

namespace {

const char same_file_message[] = "Infile and outfile are the same file!\n\n";
const char cant_create[] = "Can't create outfile!\n\n";
// Only a name the program made up is kept so (the decoder's with one argument).
const char name_taken[] = " exists already and is kept: to hear the records, give another name "
                          "as the second argument (its own name would replace it)!\n\n";

// The output an interruption gives up. Set and cleared only with interruptions held, so that the
// handler never sees it half set.
platform_output *volatile armed = nullptr;

enum class opening {
  made,    // ready for the records
  refused, // it cannot be opened, another run holds it, it is standard output, or it is not safe
  input,   // it turned out to be the input itself
  taken,   // the name exists and only a new file was asked for; nothing changed
  again,   // the name changed while it was opened: start anew from it
};

bool same_file(const platform_file_facts &a, const std::uint64_t b[2]) {
  return a.identified && a.id[0] == b[0] && a.id[1] == b[1];
}

opening write_in_place(platform_output &out) {
  out.handle = out.earlier;
  out.earlier = -1;
  out.state = output_state::in_place;
  return opening::made;
}

// Who owns the input: a regular input's owner, or this user for a pipe or a device.
std::int64_t input_owner(const platform_input &in) {
  return in.owner >= 0 ? in.owner : platform_user();
}

// What a new output starts as. No output may be read or written by more users than its input
// allows, and root's output of someone's recording is that person's. An earlier file that its
// owner chose the access of keeps it, where this run can give it all: one of the input's owner
// (this user's, or any as root), or of this user's own when it is not root.
new_file_form form_for(const platform_input &in, const platform_file_facts *earlier) {
  new_file_form form;
  form.permissions = in.permissions;
  const std::int64_t self = platform_user();
  const bool root = platform_may_give_files();
  if (earlier != nullptr && earlier->owner >= 0 &&
      (earlier->owner == input_owner(in) ? root || earlier->owner == self
                                         : !root && earlier->owner == self)) {
    form.as_earlier = true;
    return form;
  }
  if (root && in.owner >= 0) {
    form.owner = in.owner;
    form.group = in.group;
  }
  return form;
}

// A file that someone other than the input's owner may read or write where the input's owner
// did not let them; records written into it would be handed over.
bool wider_than_input(const platform_file_facts &file, const platform_input &in) {
  return file.owner != input_owner(in) && (file.permissions & ~in.permissions) != 0;
}

// What the name holds, opened: refused, written in place, or kept whole while a new file takes
// the records.
opening take_earlier(platform_output &out, const platform_input &in, const output_rules &rules) {
  platform_file_facts opened;
  platform_file_facts std_out;
  if (!platform_open_earlier(out, rules.keep_wav) || !platform_facts(out.earlier, opened))
    return opening::refused;
  // By now a name that did not lead to the input may: it is compared once more, opened.
  if (same_file(opened, in.id))
    return opening::input;
  // Records and messages in one file would overwrite each other; a device such as the null
  // device or a terminal is no such file.
  if (platform_stdout_facts(std_out) && same_file(opened, std_out.id) && !opened.device)
    return opening::refused;
  if (!opened.regular) // a device or a FIFO, which no other file can stand for
    return write_in_place(out);
  // Another run's lock lasts until its output is committed or given up; a run that gave up may
  // have removed the name while this one waited, and someone may have put another file there.
  if (!platform_lock_earlier(out))
    return opening::refused;
  if (!platform_still_named(out, out.earlier))
    return opening::again;
  // Records never start as a WAV does, so such a file is someone's sound, never an earlier result.
  if (rules.keep_wav && platform_earlier_holds_wav(out))
    return opening::refused;
  // Replacing a file that has other names would part them from it, so it is written in place;
  // and so is one in a folder where this user may make no file. Any other failure to make the new
  // file leaves the earlier one as it was: emptied, it would be lost with the run.
  const new_file_made made = opened.links == 1 ? platform_make_new_file(out, form_for(in, &opened))
                                               : new_file_made::not_allowed;
  if (made == new_file_made::made)
    return opening::made;
  if (made == new_file_made::failed || wider_than_input(opened, in))
    return opening::refused;
  return platform_empty(out.earlier) ? write_in_place(out) : opening::refused;
}

opening open_output(const char *name, const platform_input &in, const output_rules &rules,
                    platform_output &out) {
  // A name that vanishes or is replaced while it is opened is looked up again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A made-up name is left alone even as a link that leads nowhere.
    const bool found = platform_find_output(name, out);
    if (rules.only_new && platform_name_exists(out))
      return opening::taken;
    if (!found)
      return opening::refused;
    opening result = opening::refused;
    switch (platform_look_at_output(out)) {
      case output_look::absent:
        result = platform_make_new_file(out, form_for(in, nullptr)) == new_file_made::made
                     ? opening::made
                     : opening::refused;
        break;
      case output_look::present:
        result = rules.only_new ? opening::taken : take_earlier(out, in, rules);
        break;
      case output_look::refused:
        break;
    }
    if (result != opening::again)
      return result;
    platform_close_output(out);
  }
  return opening::refused;
}

} // namespace

void discard_armed_output() {
  if (armed != nullptr)
    platform_discard_output(*armed);
}

bool output_file::create(const std::string &name, const input_file &in, const output_rules &rules,
                         std::FILE *messages) {
  // Opening the output must not touch the input if both names lead to one file (X.GSM with no
  // second argument, another letter case, a link). Checked here first so that the usual refusal
  // looks at nothing more, and again once the output is open, in case the name changed between.
  if (platform_same_file(name, in.file)) {
    std::fputs(same_file_message, messages);
    return false;
  }
  platform_catch_interruptions(discard_armed_output);
  // Held back until the output is armed: no interruption finds it made but unarmed.
  platform_hold_interruptions();
  const opening opened = open_output(name.c_str(), in.file, rules, file_);
  if (opened == opening::made)
    armed = &file_;
  platform_allow_interruptions();
  if (opened != opening::made) {
    release();
    if (opened == opening::taken)
      platform_print(messages, shown_name(name) + name_taken);
    else
      std::fputs(opened == opening::input ? same_file_message : cant_create, messages);
    return false;
  }
  platform_file_facts facts;
  regular_ = platform_facts(file_.handle, facts) && facts.regular;
  bool out_of_memory = false;
  stream = platform_output_stream(file_, out_of_memory);
  if (stream == nullptr) {
    std::fputs(out_of_memory ? no_memory : cant_create, messages);
    return false;
  }
  return true;
}

bool output_file::commit(std::FILE *messages) {
  bool written = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  written = std::fclose(stream) == 0 && written;
  stream = nullptr;
  if (!written) {
    std::fputs(cant_write_output, messages);
    return false;
  }
  // Records written in place are the output only while the name still leads to them.
  if (file_.state == output_state::in_place && regular_ &&
      !platform_still_named(file_, file_.handle)) {
    std::fputs(cant_create, messages);
    return false;
  }
  // A batch that is gone wants nothing named; its interruption gives the output up.
  platform_end_with_the_batch();
  // Written in place, the output has its name already.
  platform_hold_interruptions();
  const bool named = file_.state == output_state::in_place || platform_commit_output(file_);
  file_.state = output_state::none;
  armed = nullptr;
  platform_allow_interruptions();
  release();
  if (!named)
    std::fputs(cant_create, messages);
  return named;
}

output_file::~output_file() {
  if (file_.state == output_state::none && file_.place == nullptr) // never made, or committed
    return;
  if (stream != nullptr)
    std::fclose(stream);
  platform_hold_interruptions();
  platform_discard_output(file_);
  armed = nullptr;
  platform_allow_interruptions();
  release();
}

void output_file::release() {
  platform_close_output(file_);
  platform_release_interruptions();
}

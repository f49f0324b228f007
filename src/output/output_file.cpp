// SPDX-License-Identifier: MIT
// The output's life: which outputs are refused, how one is opened or made, committed and given up.
#include "output/output_file.h"

#include "core/command_line.h"
#include "core/wav_header.h"
#include "output/planted_names.h"
#include "platform/process.h"

namespace {

// The output an interruption gives up. Set and cleared only with interruptions held, so that the
// handler never sees it half set.
platform_output *volatile armed = nullptr;

// Gives the output up: a new file is removed, an earlier file is left as it was; a regular file
// written in place is emptied first (another link to it then keeps no records, nor does a name
// that cannot be removed, in a read-only folder), then its name removed. Safe in an interruption.
void discard_output(const platform_output &out) {
  if (out.place == nullptr)
    return;
  if (out.state == output_state::fresh || out.state == output_state::replacing) {
    platform_remove_new_file(out);
    return;
  }
  platform_file_facts facts;
  if (out.state != output_state::in_place || !platform_facts(out.handle, facts) || !facts.regular)
    return;
  (void)platform_empty(out.handle);
  platform_remove_output_name(out);
}

// Closes what is open and forgets the place.
void close_output(platform_output &out) {
  if (out.handle != -1)
    platform_close(out.handle);
  if (out.earlier != -1)
    platform_close(out.earlier);
  out = platform_output{};
}

bool same_file(const platform_file_facts &a, const std::uint64_t b[2]) {
  return a.identified && a.id[0] == b[0] && a.id[1] == b[1];
}

output_refusal write_in_place(platform_output &out) {
  out.handle = out.earlier;
  out.earlier = -1;
  out.state = output_state::in_place;
  return output_refusal::none;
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

// Records never start as a WAV does, so such a file is someone's sound, never an earlier result;
// one that cannot be read might be, one shorter than that start cannot.
bool holds_wav(std::intptr_t file) {
  unsigned char start[wav_start_size];
  const std::int64_t got = platform_read_at(file, 0, start, sizeof start);
  return got < 0 || wav_start(start, static_cast<std::size_t>(got));
}

// What the name holds, as looked at before it is opened: a run of the batch never waits on a
// FIFO, and where others may plant names only a trusted one is written.
output_refusal judge_named(const platform_file_facts &named, const platform_folder_facts &folder) {
  if (named.fifo && platform_run_by_batch())
    return output_refusal::fifo_for_batch;
  return may_write_existing(folder, named) ? output_refusal::none : output_refusal::planted;
}

// What the name holds, opened: refused, written in place, or kept whole while a new file takes
// the records.
output_refusal take_earlier(platform_output &out, const platform_input &in,
                            const output_rules &rules, const platform_folder_facts &folder) {
  platform_file_facts opened;
  platform_file_facts std_out;
  if (!platform_open_earlier(out, rules.keep_wav) || !platform_facts(out.earlier, opened))
    return output_refusal::cannot_open;
  // What was looked at may not be what was opened.
  if (!may_write_existing(folder, opened))
    return output_refusal::planted;
  // By now a name that did not lead to the input may: it is compared once more, opened.
  if (same_file(opened, in.id))
    return output_refusal::same_file;
  // Records and messages in one file would overwrite each other; a device such as the null
  // device or a terminal is no such file.
  if (platform_stdout_facts(std_out) && same_file(opened, std_out.id) && !opened.device)
    return output_refusal::standard_output;
  if (!opened.regular) // a device or a FIFO, which no other file can stand for
    return write_in_place(out);
  // Another run's lock lasts until its output is committed or given up; a run that gave up may
  // have removed the name while this one waited, and someone may have put another file there.
  if (!platform_lock_earlier(out))
    return output_refusal::locked;
  if (!platform_still_named(out, out.earlier))
    return output_refusal::changed;
  if (rules.keep_wav && holds_wav(out.earlier))
    return output_refusal::holds_wav;
  // Replacing a file that has other names would part them from it, so it is written in place;
  // and so is one in a folder where this user may make no file, or may not replace that one (a
  // sticky folder). Any other failure to make the new file leaves the earlier one as it was:
  // emptied, it would be lost with the run.
  const new_file_made made = opened.links == 1 && may_replace(folder, opened)
                                 ? platform_make_new_file(out, form_for(in, &opened))
                                 : new_file_made::not_allowed;
  if (made == new_file_made::made)
    return output_refusal::none;
  if (made == new_file_made::failed)
    return output_refusal::cannot_make;
  if (wider_than_input(opened, in))
    return output_refusal::wider_than_input;
  return platform_empty(out.earlier) ? write_in_place(out) : output_refusal::cannot_empty;
}

// Where the name leads, looked at and opened or made.
output_refusal open_found(platform_output &out, const platform_input &in,
                          const output_rules &rules) {
  platform_file_facts named;
  platform_folder_facts folder;
  switch (platform_look_at_output(out, named, folder)) {
    case output_look::absent:
      return platform_make_new_file(out, form_for(in, nullptr)) == new_file_made::made
                 ? output_refusal::none
                 : output_refusal::cannot_make;
    case output_look::present: {
      if (rules.only_new)
        return output_refusal::name_taken;
      const output_refusal judged = judge_named(named, folder);
      return judged != output_refusal::none ? judged : take_earlier(out, in, rules, folder);
    }
    case output_look::refused:
      break;
  }
  return output_refusal::unreachable;
}

output_refusal open_output(const char *name, const platform_input &in, const output_rules &rules,
                           platform_output &out) {
  // A name that vanishes or is replaced while it is opened is looked up again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A made-up name is left alone even as a link that leads nowhere.
    const bool found = platform_find_output(name, out);
    if (rules.only_new && platform_name_exists(out))
      return output_refusal::name_taken;
    if (!found)
      return output_refusal::unreachable;
    const output_refusal result = open_found(out, in, rules);
    if (result != output_refusal::changed)
      return result;
    close_output(out);
  }
  return output_refusal::changed;
}

// What a refusal tells the user.
void tell(output_refusal refusal, const std::string &name, std::FILE *messages) {
  switch (refusal) {
    case output_refusal::none:
      return;
    case output_refusal::same_file:
      std::fputs(same_file_message, messages);
      return;
    case output_refusal::name_taken:
      platform_print(messages, shown_name(name) + name_taken);
      return;
    case output_refusal::out_of_memory:
      std::fputs(no_memory, messages);
      return;
    default:
      std::fputs(cant_create, messages);
      return;
  }
}

} // namespace

void discard_armed_output() {
  if (armed != nullptr)
    discard_output(*armed);
}

bool output_file::create(const std::string &name, const input_file &in, const output_rules &rules,
                         std::FILE *messages) {
  // Opening the output must not touch the input if both names lead to one file (X.GSM with no
  // second argument, another letter case, a link). Checked here first so that the usual refusal
  // looks at nothing more, and again once the output is open, in case the name changed between.
  if (platform_same_file(name, in.file))
    refusal = output_refusal::same_file;
  if (refusal == output_refusal::none) {
    platform_catch_interruptions(discard_armed_output);
    // Held back until the output is armed: no interruption finds it made but unarmed.
    platform_hold_interruptions();
    refusal = open_output(name.c_str(), in.file, rules, file_);
    if (refusal == output_refusal::none)
      armed = &file_;
    platform_allow_interruptions();
    if (refusal != output_refusal::none)
      release();
  }
  if (refusal == output_refusal::none) {
    platform_file_facts facts;
    regular_ = platform_facts(file_.handle, facts) && facts.regular;
    bool out_of_memory = false;
    stream = platform_output_stream(file_, out_of_memory);
    if (stream == nullptr)
      refusal = out_of_memory ? output_refusal::out_of_memory : output_refusal::cannot_make;
  }
  tell(refusal, name, messages);
  return refusal == output_refusal::none;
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
  discard_output(file_);
  armed = nullptr;
  platform_allow_interruptions();
  release();
}

void output_file::release() {
  close_output(file_);
  platform_release_interruptions();
}

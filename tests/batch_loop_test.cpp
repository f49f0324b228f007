// SPDX-License-Identifier: MIT
// The batch's loop, run on a fake runner: how many conversions run at once, the order they start
// and their lines come in, a start tried again for want of processes, a stop request, and what is
// printed for each file however it ended.
#include "batch/batch_runner.h"

#include <functional>
#include <gtest/gtest.h>

#include "fake_runner.h"

namespace {

// Five files, a.wav to e.wav.
batch_plan five_files() {
  batch_plan plan;
  for (const char *name : {"a", "b", "c", "d", "e"}) {
    batch_item item;
    item.input = std::string(name) + ".wav";
    item.output = std::string(name) + ".GSM";
    plan.items.push_back(item);
  }
  return plan;
}

// What a loop over `plan` printed, and whether it could start anything.
struct loop_run {
  std::string printed;
  bool ran = false;
};

loop_run run_loop(const batch_plan &plan, fake_runs &f, std::size_t at_once) {
  loop_run run;
  batch_lines lines(plan, false, [&](const std::string &text) { run.printed += text; });
  lines.record_refusals();
  lines.print_lines();
  batch_runner runner = fake_runner(f, at_once);
  run.ran = convert_all(runner, lines);
  return run;
}

std::string all_done(const batch_plan &plan) {
  std::string text;
  for (const batch_item &item : plan.items)
    text += item.input + ": Done!\n";
  return text;
}

} // namespace

// Each file is started once, in the plan's order, with interruptions held; never more run at once
// than the runner allows, and as many as it allows while files are left; the lines come in the
// plan's order whatever ended first.
TEST(batch_loop, as_many_at_once_as_allowed_and_lines_in_the_plan_s_order) {
  const batch_plan plan = five_files();
  for (const std::size_t at_once : {1u, 2u, 3u, 8u}) {
    for (const bool last_first : {false, true}) {
      fake_runs f{plan};
      f.last_first = last_first;
      const loop_run run = run_loop(plan, f, at_once);
      EXPECT_TRUE(run.ran);
      EXPECT_EQ(run.printed, all_done(plan)) << at_once;
      EXPECT_EQ(f.most_running, std::min<std::size_t>(at_once, 5)) << at_once;
      std::vector<std::string> starts;
      for (const std::string &call : f.calls)
        if (call.starts_with("start"))
          starts.push_back(call);
      EXPECT_EQ(starts,
                (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3", "start 4"}))
          << at_once;
      // An end is waited for only when as many run as may, or none is left to start.
      std::size_t running = 0;
      std::size_t started = 0;
      for (const std::string &call : f.calls) {
        if (call.starts_with("start")) {
          ++running;
          ++started;
          continue;
        }
        EXPECT_TRUE(running == at_once || started == 5) << at_once << ": " << call;
        --running;
      }
    }
  }
}

// How each start and end is met: the calls made to the runner, in order, and every line printed.
TEST(batch_loop, each_start_and_end_is_told) {
  const batch_plan plan = five_files();
  const std::string not_run = ": Not converted: the converter could not be run!\n";
  const std::string lost = ": Not converted: how the conversion ended was lost!\n";
  const struct {
    const char *what;
    std::size_t at_once;
    std::function<void(fake_runs &)> set;
    std::vector<std::string> calls;
    std::string printed;
    bool ran;
  } cases[] = {
      {"no process to spare while another runs: tried again once it has ended",
       2,
       [](fake_runs &f) { f.answers[1] = {run_start::no_processes}; },
       {"start 0", "no_processes 1", "end 0", "start 1", "start 2", "end 1", "start 3", "end 2",
        "start 4", "end 3", "end 4"},
       all_done(plan),
       true},
      {"no process to spare again once none runs: that file is not converted",
       2,
       [](fake_runs &f) {
         f.answers[1] = {run_start::no_processes, run_start::no_processes};
       },
       {"start 0", "no_processes 1", "end 0", "no_processes 1", "start 2", "start 3", "end 2",
        "start 4", "end 3", "end 4"},
       "a.wav: Done!\nb.wav" + not_run + "c.wav: Done!\nd.wav: Done!\ne.wav: Done!\n",
       true},
      {"no process to spare while none runs: that file is not converted",
       2,
       [](fake_runs &f) { f.answers[0] = {run_start::no_processes}; },
       {"no_processes 0", "start 1", "start 2", "end 1", "start 3", "end 2", "start 4", "end 3",
        "end 4"},
       "a.wav" + not_run + "b.wav: Done!\nc.wav: Done!\nd.wav: Done!\ne.wav: Done!\n",
       true},
      {"a start refused: that file's refusal alone",
       2,
       [](fake_runs &f) { f.answers[4] = {run_start::refused}; },
       {"start 0", "start 1", "end 0", "start 2", "end 1", "start 3", "end 2", "refused 4",
        "end 3"},
       "a.wav: Done!\nb.wav: Done!\nc.wav: Done!\nd.wav: Done!\ne.wav: Not converted: its "
       "folder was moved or replaced!\n",
       true},
      {"a converter that could not be run for one file",
       8,
       [](fake_runs &f) { f.answers[3] = {run_start::failed}; },
       {"start 0", "start 1", "start 2", "failed 3", "start 4", "end 0", "end 1", "end 2", "end 4"},
       "a.wav: Done!\nb.wav: Done!\nc.wav: Done!\nd.wav" + not_run + "e.wav: Done!\n",
       true},
      {"a converter that could be run for none",
       2,
       [](fake_runs &f) {
         for (std::size_t i = 0; i < 5; ++i)
           f.answers[i] = {run_start::failed};
       },
       {"failed 0", "failed 1", "failed 2", "failed 3", "failed 4"},
       "a.wav" + not_run + "b.wav" + not_run + "c.wav" + not_run + "d.wav" + not_run + "e.wav" +
           not_run,
       false},
      {"ended by a signal, or refused by the converter",
       5,
       [](fake_runs &f) {
         f.ended_by[1] = "SIGKILL (Killed)";
         f.status[3] = 1;
       },
       {"start 0", "start 1", "start 2", "start 3", "start 4", "end 0", "end 1", "end 2", "end 3",
        "end 4"},
       "a.wav: Done!\nb.wav: Ended by SIGKILL (Killed)!\nc.wav: Done!\nd.wav: Unknown WAV "
       "format!\ne.wav: Done!\n",
       true},
      {"a stop requested: nothing more started, and what a signal ended is stopped",
       2,
       [](fake_runs &f) {
         f.stop_after_starts = 2;
         f.ended_by[0] = "SIGINT (Interrupt)";
       },
       {"start 0", "start 1", "end 0", "end 1"},
       "a.wav: Stopped: nothing was made.\nb.wav: Done!\nStopped before they were started: 3 "
       "files.\n",
       true},
      {"a stop requested with one file left",
       1,
       [](fake_runs &f) { f.stop_after_starts = 4; },
       {"start 0", "end 0", "start 1", "end 1", "start 2", "end 2", "start 3", "end 3"},
       "a.wav: Done!\nb.wav: Done!\nc.wav: Done!\nd.wav: Done!\nStopped before it was started: "
       "1 file.\n",
       true},
      {"an end that can no longer be waited for: those running are lost, the rest not run",
       3,
       [](fake_runs &f) { f.ends_before_lost = 1; },
       {"start 0", "start 1", "start 2", "end 0", "start 3"},
       "a.wav: Done!\nb.wav" + lost + "c.wav" + lost + "d.wav" + lost + "e.wav" + not_run,
       true},
  };
  for (const auto &c : cases) {
    fake_runs f{plan};
    c.set(f);
    const loop_run run = run_loop(plan, f, c.at_once);
    EXPECT_EQ(f.calls, c.calls) << c.what;
    EXPECT_EQ(run.printed, c.printed) << c.what;
    EXPECT_EQ(run.ran, c.ran) << c.what;
  }
}

// What the plan refused is never started, and its line comes in its place; the lines due are
// printed before each start, so that a refusal is told while the files before it still run.
TEST(batch_loop, the_plan_s_refusals_are_never_started) {
  batch_plan plan = five_files();
  plan.items[0].refused = "Not converted: a FIFO, not a file!";
  plan.items[3].refused = "Not converted: a FIFO, not a file!";
  fake_runs f{plan};
  std::vector<std::string> printed;
  batch_lines lines(plan, false, [&](const std::string &text) {
    if (!text.empty())
      printed.push_back(text + "before " + std::to_string(f.starts) + " starts");
  });
  lines.record_refusals();
  batch_runner runner = fake_runner(f, 1);
  EXPECT_TRUE(convert_all(runner, lines));
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 4", "end 4"}));
  EXPECT_EQ(printed,
            (std::vector<std::string>{"a.wav: Not converted: a FIFO, not a file!\nbefore 0 starts",
                                      "b.wav: Done!\nbefore 1 starts",
                                      "c.wav: Done!\nd.wav: Not converted: a FIFO, not a file!\n"
                                      "before 2 starts",
                                      "e.wav: Done!\nbefore 3 starts"}));
}

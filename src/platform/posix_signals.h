// SPDX-License-Identifier: MIT
// What the POSIX process and the batch's programs share of the signals: which of them end a
// process, how one that ends it is handled, and which signal is ending it now.
#pragma once

#include <csignal>

// Every signal whose default action ends the process and that can be caught.
sigset_t fatal_set();

// The handler of such a signal: the interruption's action, then the signal's own ending.
extern "C" void on_fatal_signal(int sig);

// What each signal did before platform_catch_interruptions took it.
extern struct sigaction previous_actions[NSIG];

// The signal being handled, which the batch passes on to its programs.
extern volatile sig_atomic_t ending_signal;

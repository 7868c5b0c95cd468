#pragma once

// A measuring hook for bench/program: off unless the environment variable
// VORNA_TIMING_FD names a descriptor the benchmark opened for the program
// (a file; never set in a normal start). While on, it writes lines of text
// there, each with CLOCK_MONOTONIC in microseconds (g_get_monotonic_time):
//
//   window <us>
//       once, when the hook starts: the window exists, nothing is painted;
//   frame <us> <surface> <inbox content> <rows>
//       after each painted frame of the window (the frame clock's
//       "after-paint"), until the first frame that shows inbox rows;
//   stall <us> <longest gap us> <main thread's processor us in that gap>
//       about once a second: the longest gap between two runs of a
//       high-priority 1 ms tick in that second, that is the longest time the
//       main loop could not run anything, and how much of it the main thread
//       spent working (the rest it waited for a processor or in a call).
//
// The hook only reads the window's state; the program behaves the same
// with and without it.

#include "ui/window.h"

namespace vorna::ui {

// Starts the hook for `window` when VORNA_TIMING_FD is set to an open
// descriptor; does nothing otherwise. Once per process.
void timing_probe_attach(VornaWindow* window);

}  // namespace vorna::ui

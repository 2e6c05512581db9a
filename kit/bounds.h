#pragma once

// Every time bound that the scenario program, its stand-in player and its
// fixtures wait by, in milliseconds. A wait ends as soon as what it waits for
// happens; only a run that goes wrong waits a bound out. Each bound is wide
// enough, for the reason beside it, that a machine several times slower than
// a 2-core one with both cores busy stays well inside it.

namespace bounds {

// A run (the launcher, the shell-request helper, a fixture) that nothing else
// has ended by then: the last guard, far past any run that does not hang.
constexpr unsigned long run_guard = 300000;

// A launcher still running this long after a program it started was first
// seen waits for that program: once the shell has started it, the launcher
// only closes a handle and exits, which takes milliseconds.
constexpr unsigned long launcher_after_start = 10000;

// Another program's window standing this long while the launcher runs holds
// the run (a prompt waiting for the user): a window that does not hold it
// comes and goes with the request that showed it.
constexpr unsigned long held_by_another = 10000;

// The shell showing the folder window it was asked for, and closing it once
// asked to: Explorer starting cold on a busy machine takes seconds.
constexpr unsigned long folder_window = 30000;
constexpr unsigned long folder_window_closing = 10000;

// SmartScreen's prompt going once closed as its close box closes it.
constexpr unsigned long smartscreen_closing = 5000;

// How long one way out of a window (a button, Esc, WM_CLOSE, the close box)
// waits for the window to go, before the next is tried. It is not a verdict:
// a window that goes later is gone all the same, and the next way out only
// reaches a window that is closing. So it is short, for the first answers to
// follow each other quickly.
constexpr unsigned long one_way_out = 1000;

// Once every way out was tried twice, how long the window may still take to
// go before it counts as staying: a window that took an answer and closes
// slowly, its thread starved by other programs, is gone well inside it.
constexpr unsigned long window_going = 10000;

// A posted move of a window to the screen's corner, before it is read.
constexpr unsigned long window_moving = 2000;

// A window of this program's own shown on the screen once drawn; under
// Wine the X server shows it on its own time.
constexpr unsigned long window_shown = 10000;

// A box of the launcher's showing its text and icon once it is on the
// screen: a box that shows neither by then is read as it is.
constexpr unsigned long box_drawn = 30000;

// Another process's control answering a message sent to it; a thread that
// does not answer in this time is hung or starved far past any other bound.
constexpr unsigned long control_answer = 5000;

// A process that this program ended going: TerminateProcess only begins the
// end, which waits for the process's pending I/O.
constexpr unsigned long process_ending = 10000;

// Windows showing a box of this program's own once asked to, and ending it
// once answered.
constexpr unsigned long own_box = 30000;

// The stand-in player writing its record and ending, when nothing holds it.
constexpr unsigned long player_record = 60000;

// Clean-up waiting for another process to let go of an entry of ours that it
// holds open: a virus scanner, the indexer or Explorer reading a new file, or
// a process that has just ended and whose image is still mapped. Such holds
// last well under a second; one that lasts longer is named.
constexpr unsigned long clean_up_let_go = 5000;

// The check of clean-up: how long the holding copy of this program holds the
// file (long enough for clean-up to meet the hold more than once, well inside
// clean_up_let_go), may take to begin holding it, and holds it at most when
// nothing ends it.
constexpr unsigned long check_hold = 1000;
constexpr unsigned long check_hold_ready = 30000;
constexpr unsigned long check_hold_at_most = 120000;

// A stand-in player held by the scenario program waits at most this long: past
// every run and its folder window, so that only a player whose scenario program
// was ended midway is still held then.
constexpr unsigned long player_held = run_guard + folder_window + folder_window_closing + process_ending;

} // namespace bounds

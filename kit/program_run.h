#pragma once

// Starts a program as a user does (the launcher, the shell-request helper or a
// fixture), answers every dialog that it and the programs it starts show, and
// tells how each of them ended.

#include <cstdint>
#include <string>
#include <vector>

#include "box_on_screen.h"
#include "failure_record.h"

struct RunHow {
    std::wstring program;      // the path the program is started by
    std::wstring command_line; // all of it, the program's name first
    std::wstring folder;       // the working folder it starts in
    int show;                  // the show mode the launcher is asked for
    void* hold;                // an event that held players wait for; set once the launcher has ended
    bool wait_for_children;    // false: what the launcher started is ended once it has ended
    bool by_wine_loader;       // started by the wine command rather than CreateProcessW
    // The captions of the launcher's own boxes: each is read whole. Every other
    // dialog is read as it is. Each is answered by its own way out.
    std::vector<std::wstring> own_captions;
    // When set, the folder that the shell is to open in a folder window; that
    // window is waited for, and closed.
    std::wstring opens_folder = {};
};

struct SeenBox {
    ScreenBox box;
    bool own;            // one of the launcher's own boxes, by its caption
    bool from_launcher;  // false when a program that the launcher started showed it
    std::wstring answer; // how it was closed; empty when it stayed
    unsigned long long answered_after; // milliseconds from when it was first seen to its first answer
    unsigned long long gone_after;     // and to when it was gone, or found staying
};

struct Child {
    bool running_when_launcher_ended;
    bool ended; // false when it was still running after the time allowed, or not waited for
    std::uint32_t exit_code;
};

struct RunResult {
    std::uint32_t start_error; // CreateProcessW's code when the launcher could not be started
    bool ended; // false when the launcher was still running after the time allowed, or held; it was ended then
    std::uint32_t exit_code;
    // Every window of the program, and once it has ended of what it started,
    // whatever its class, in the order they were shown; each was answered.
    std::vector<SeenBox> boxes;
    std::vector<Child> children; // the processes the launcher started
    bool stuck;                  // a window stayed, whatever it was answered; the run was ended then
    // When the run waited past its time: the top-level windows that appeared
    // meanwhile, with their captions and programs, for a hang to explain itself.
    std::vector<std::wstring> appeared;
    // Another program's window that holds the run: SmartScreen's prompt that
    // could not be declined, or a window that stands while the launcher has not
    // ended. The run was ended at once then.
    std::wstring held;
    // With the folder window, with a known difference of Wine's, or that the
    // program waited for what it started.
    std::vector<std::wstring> problems;
    // On how it was started, on the folder window, on each window that
    // appeared during the run, as first seen, with its child windows, and on
    // how soon each of the program's was answered and gone.
    std::vector<std::wstring> notes;
    // The screen when a dialog was read, or when the run was found stuck,
    // held or past its time, before anything was ended.
    ScreenRecord evidence;
};

RunResult run_program(const RunHow& how);

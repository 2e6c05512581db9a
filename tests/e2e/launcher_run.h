#pragma once

// Starts the launcher as a user does, answers every box that it and the
// programs it starts show, and tells how each of them ended.

#include <cstdint>
#include <string>
#include <vector>

#include "box_on_screen.h"

struct LaunchHow {
    std::wstring program;      // the path the launcher is started by
    std::wstring command_line; // all of it, the program's name first
    std::wstring folder;       // the working folder it starts in
    int show;                  // the show mode the launcher is asked for
    void* hold;                // an event that held players wait for; set once the launcher has ended
    bool wait_for_children;    // false: what the launcher started is ended once it has ended
    bool by_wine_loader;       // started by the wine command rather than CreateProcessW
};

struct SeenBox {
    ScreenBox box;
    bool from_launcher; // false when a program that the launcher started showed it
};

struct Child {
    bool running_when_launcher_ended;
    bool ended; // false when it was still running after the time allowed, or not waited for
    std::uint32_t exit_code;
};

struct LaunchResult {
    std::uint32_t start_error; // CreateProcessW's code when the launcher could not be started
    bool ended;                // false when the launcher was still running after the time allowed
    std::uint32_t exit_code;
    std::vector<SeenBox> boxes;  // in the order they were shown
    std::vector<Child> children; // the processes the launcher started
};

LaunchResult run_launcher(const LaunchHow& how);

#pragma once

// What the scenario program needs to know of Wine when it runs under it.

#include <string>
#include <vector>

struct Host {
    bool wine;
    int wine_major;    // 0 on Windows
    std::wstring name; // "Windows 10.0.22631" or "Wine 10.0"
};

// Which system runs this program: Wine's ntdll exports wine_get_version, Windows' does not.
Host this_host();

// Under Wine only: the Unix path of a Windows path.
std::wstring unix_path(const std::wstring& windows_path);

// Under Wine only: runs a Unix program, found on the PATH where program has no
// folder. Waiting, returns whether it ran and exited with 0; else whether it
// could be started.
bool run_unix(const std::wstring& program, const std::vector<std::wstring>& arguments, bool wait = true);

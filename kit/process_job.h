#pragma once

// The job object that everything the scenario program starts runs in, so that
// nothing it started outlives it: not when it ends, nor when its console is
// closed, Ctrl+C is pressed or the forge cancels the job.

#include <string>

// Puts this program into a new job that ends every process in it once the
// last handle to it closes, which is when this program ends; what it starts
// from then on is in the job too. Returns a note when that could not be done.
std::wstring enter_job();

// Whether the process is in this program's job; true when there is none, as
// its note then says.
bool in_own_job(void* process);

// Puts a process that is no child of this program's into its job; whether
// it is there, in_own_job tells.
void add_to_own_job(void* process);

// Ends a process that this program started or tracks, and waits a bounded
// time for it to be gone: TerminateProcess only begins the end, which waits
// for the process's pending I/O. Returns false when it could not be ended.
bool end_now(void* process);

// What became of starting the program at path (in the form given: plain, or
// \\?\ and long) suspended, and ending it before it ran: Windows checks a
// program against its protection as it creates the process.
struct SuspendedStart {
    bool refused; // Windows refused to create the process
    unsigned long error; // CreateProcessW's code, when it refused
    bool ended; // when it did not refuse: whether the process was ended
};
SuspendedStart start_suspended_and_end(const std::wstring& path);

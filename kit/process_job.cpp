#include "process_job.h"

#include <windows.h>

#include "bounds.h"
#include "owners.h"

namespace {

HANDLE job = nullptr;

} // namespace

std::wstring enter_job()
{
    const HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made == nullptr) {
        const DWORD error = GetLastError();
        return L"CreateJobObjectW failed (error " + std::to_wstring(error) +
               L"): what a scenario starts may outlive this program if it is ended midway";
    }
    // No breakaway is allowed, so that the processes that the launcher starts
    // stay in the job as well.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(made, GetCurrentProcess())) {
        const DWORD error = GetLastError();
        CloseHandle(made);
        // Before Windows 8 a process in a job (as a program started by some
        // hosts is) cannot join another: jobs nest only from Windows 8 on.
        return L"this program could not be put into a job of its own (error " + std::to_wstring(error) +
               L"; before Windows 8 a process that is in a job already cannot join another): what a scenario "
               L"starts may outlive this program if it is ended midway";
    }
    // Held open until this program ends, when closing it ends the rest.
    job = made;
    return {};
}

bool in_own_job(void* process)
{
    BOOL in = FALSE;
    return job == nullptr || (IsProcessInJob(process, job, &in) && in);
}

void add_to_own_job(void* process)
{
    if (job != nullptr) {
        AssignProcessToJobObject(job, process);
    }
}

bool end_now(void* process)
{
    TerminateProcess(process, 255);
    return WaitForSingleObject(process, bounds::process_ending) == WAIT_OBJECT_0;
}

SuspendedStart start_suspended_and_end(const std::wstring& path)
{
    std::wstring line = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    SetLastError(0xDEADBEEF);
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &started)) {
        return {true, GetLastError(), false};
    }
    const OwnedHandle process{started.hProcess};
    const OwnedHandle thread{started.hThread};
    return {false, 0, end_now(process.get())};
}

#include "shell_request.h"

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include "owners.h"
#include "program_run.h"
#include "text_files.h"

int make_shell_request(const std::wstring& request_path)
{
    std::string bytes;
    Fields fields;
    if (!read_file(request_path, bytes) || !read_record(bytes, fields)) {
        return 2;
    }
    const std::wstring* file = field(fields, "file");
    const std::wstring* parameters = field(fields, "parameters");
    const std::wstring* folder = field(fields, "folder");
    if (file == nullptr || parameters == nullptr || folder == nullptr) {
        return 2;
    }
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.lpVerb = L"open";
    request.lpFile = file->c_str();
    request.lpParameters = parameters->c_str();
    request.lpDirectory = folder->c_str();
    request.nShow = SW_SHOWNORMAL;
    // Poisoned, so that a refusal that sets no code is told from one that sets 0.
    SetLastError(0xdeadbeef);
    const BOOL started = ShellExecuteExW(&request);
    const DWORD error = started ? 0 : GetLastError();
    const OwnedHandle process(request.hProcess);
    const Fields answer = started ? Fields{{"outcome", L"started"}}
                                  : Fields{{"outcome", L"refused"}, {"code", std::to_wstring(error)}};
    return write_file(request_path + L".answer", record_text(answer)) ? 0 : 3;
}

ShellAnswer measure_shell(const ShellRequest& request, const HelperStart& helper, const std::wstring& folder,
                          void* hold)
{
    ShellAnswer answer{};
    const std::wstring request_path = folder + L"\\shell-request.txt";
    const Fields fields{{"file", request.file}, {"parameters", request.parameters}, {"folder", request.folder}};
    if (!write_file(request_path, record_text(fields))) {
        answer.problems.push_back(L"could not write " + request_path);
        return answer;
    }
    const RunResult run = run_program({helper.program,
                                       L"\"" + helper.program + L"\" --shell-request \"" + request_path + L"\"",
                                       helper.working_folder,
                                       helper.show,
                                       hold,
                                       true,
                                       false,
                                       {}});
    answer.evidence = run.evidence;
    for (const std::wstring& problem : run.problems) {
        answer.problems.push_back(L"the same request made here: " + problem);
    }
    for (const SeenBox& seen : run.boxes) {
        answer.notes.push_back(L"the same request made here: the shell showed " + described(seen.box) +
                               (seen.answer.empty() ? L", which stayed" : L", " + seen.answer));
    }
    for (const std::wstring& note : run.notes) {
        answer.notes.push_back(L"the same request made here: " + note);
    }
    if (!run.held.empty()) {
        answer.held = L"the same request made here: " + run.held;
        return answer;
    }
    for (const std::wstring& window : run.appeared) {
        answer.problems.push_back(L"the same request made here waited past its time; meanwhile appeared " + window);
    }
    std::string bytes;
    Fields read;
    if (run.start_error != 0 || !run.ended || run.stuck || run.exit_code != 0 ||
        !read_file(request_path + L".answer", bytes) || !read_record(bytes, read)) {
        // The code of a helper that this program ended is its own doing, not the helper's.
        const std::wstring how = run.start_error != 0 ? L"CreateProcessW could not start the helper: error " +
                                                            std::to_wstring(run.start_error)
                                 : !run.ended ? std::wstring(L"the helper did not end, and this program ended it")
                                              : L"the helper's exit code " + std::to_wstring(run.exit_code);
        answer.problems.push_back(L"the same request made here gave no answer (" + how + L")");
        return answer;
    }
    const std::wstring* outcome = field(read, "outcome");
    const std::wstring* code = field(read, "code");
    answer.started = outcome != nullptr && *outcome == L"started";
    const bool refused = outcome != nullptr && *outcome == L"refused" && code != nullptr && !code->empty() &&
                         code->find_first_not_of(L"0123456789") == std::wstring::npos;
    answer.measured = answer.started || refused;
    if (!answer.measured) {
        answer.problems.push_back(L"the same request made here answered " + from_utf8(bytes));
        return answer;
    }
    answer.code = refused ? static_cast<std::uint32_t>(std::stoul(*code)) : 0;
    return answer;
}

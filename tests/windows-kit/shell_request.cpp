#include "shell_request.h"

#include <windows.h>

#include <shellapi.h> // after <windows.h>, which it builds on

#include <cstdlib>

#include "program_run.h"
#include "text_files.h"

namespace {

std::vector<std::wstring> lines_of(const std::string& bytes)
{
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(from_utf8(bytes.substr(start, end - start)));
    }
    return lines;
}

} // namespace

int make_shell_request(const std::wstring& request_path)
{
    std::string bytes;
    if (!read_file(request_path, bytes)) {
        return 2;
    }
    const std::vector<std::wstring> fields = lines_of(bytes);
    if (fields.size() != 3) {
        return 2;
    }
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.lpVerb = L"open";
    request.lpFile = fields[0].c_str();
    request.lpParameters = fields[1].c_str();
    request.lpDirectory = fields[2].c_str();
    request.nShow = SW_SHOWNORMAL;
    const BOOL started = ShellExecuteExW(&request);
    const DWORD error = started ? 0 : GetLastError();
    if (request.hProcess != nullptr) {
        CloseHandle(request.hProcess);
    }
    const std::string answer = started ? "started\n" : "refused " + std::to_string(error) + "\n";
    return write_file(request_path + L".answer", answer) ? 0 : 3;
}

ShellAnswer measure_shell(const ShellRequest& request, const std::wstring& program, const std::wstring& folder,
                          void* hold)
{
    ShellAnswer answer{};
    const std::wstring request_path = folder + L"\\shell-request.txt";
    if (!write_file(request_path, utf8(request.file + L"\n" + request.parameters + L"\n" + request.folder + L"\n"))) {
        answer.problems.push_back(L"could not write " + request_path);
        return answer;
    }
    const RunResult run = run_program({program,
                                           L"\"" + program + L"\" --shell-request \"" + request_path + L"\"",
                                           folder,
                                           SW_SHOWNORMAL,
                                           hold,
                                           true,
                                           false,
                                           {}});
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
    if (run.start_error != 0 || !run.ended || run.stuck || run.exit_code != 0 ||
        !read_file(request_path + L".answer", bytes)) {
        // The code of a helper that this program ended is its own doing, not the helper's.
        const std::wstring how = run.start_error != 0 ? L"CreateProcessW could not start the helper: error " +
                                                            std::to_wstring(run.start_error)
                                 : !run.ended ? std::wstring(L"the helper did not end, and this program ended it")
                                              : L"the helper's exit code " + std::to_wstring(run.exit_code);
        answer.problems.push_back(L"the same request made here gave no answer (" + how + L")");
        return answer;
    }
    const std::string refused = "refused ";
    answer.started = bytes == "started\n";
    answer.measured = answer.started || bytes.rfind(refused, 0) == 0;
    if (!answer.measured) {
        answer.problems.push_back(L"the same request made here answered " + from_utf8(bytes));
        return answer;
    }
    answer.code = static_cast<std::uint32_t>(std::strtoul(bytes.c_str() + refused.size(), nullptr, 10));
    return answer;
}

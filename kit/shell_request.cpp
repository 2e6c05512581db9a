#include "shell_request.h"

#include <windows.h>

#include "program_run.h"
#include "text_files.h"

namespace {

// What the helper's exit codes say (stand_in_player.cpp), for the run to tell why.
std::wstring helper_exit_meaning(std::uint32_t code)
{
    switch (code) {
    case 0:
        return L", yet its answer could not be read";
    case 2:
        return L": it could not read the request";
    case 3:
        return L": it could not write its answer";
    default:
        return {};
    }
}

} // namespace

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
        const std::wstring how =
            run.start_error != 0
                ? L"CreateProcessW could not start the helper: error " + std::to_wstring(run.start_error)
            : !run.ended ? std::wstring(L"the helper did not end, and this program ended it")
            : run.stuck
                ? std::wstring(L"a dialog of the request stayed, however it was answered")
                : L"the helper's exit code " + std::to_wstring(run.exit_code) + helper_exit_meaning(run.exit_code);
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
    // The helper poisons the error value before the request.
    if (refused && answer.code == 0xdeadbeef) {
        answer.measured = false;
        answer.problems.push_back(L"the shell refused the same request made here and set no error code, so the code "
                                  L"that the launcher's box shows cannot be foretold");
    }
    return answer;
}

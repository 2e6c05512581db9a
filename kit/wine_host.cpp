#include "wine_host.h"

#include <windows.h>

#include "text_files.h"

namespace {

template <typename Function> Function wine_export(const wchar_t* module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(module), name)));
}

std::wstring widened(const char* text)
{
    std::wstring wide;
    for (; *text != '\0'; ++text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    }
    return wide;
}

} // namespace

Host this_host()
{
    const auto wine_version = wine_export<const char* (*)()>(L"ntdll.dll", "wine_get_version");
    if (wine_version != nullptr) {
        const char* version = wine_version();
        return {true, std::atoi(version), L"Wine " + widened(version)};
    }
    // RtlGetVersion tells the real release, where GetVersionExW would tell the
    // one that the manifest names.
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    wine_export<GetVersion>(L"ntdll.dll", "RtlGetVersion")(&info);
    return {false, 0,
            L"Windows " + std::to_wstring(info.dwMajorVersion) + L"." + std::to_wstring(info.dwMinorVersion) + L"." +
                std::to_wstring(info.dwBuildNumber)};
}

std::wstring unix_path(const std::wstring& windows_path)
{
    const auto to_unix = wine_export<char* (*)(const wchar_t*)>(L"kernel32.dll", "wine_get_unix_file_name");
    char* name = to_unix(windows_path.c_str());
    if (name == nullptr) {
        return {};
    }
    const std::wstring path = from_utf8(name);
    HeapFree(GetProcessHeap(), 0, name);
    return path;
}

bool run_unix(const std::wstring& program, const std::vector<std::wstring>& arguments, bool wait)
{
    // Wine's own way to run a Unix program and wait for it, as its start.exe
    // does; a Unix program started by CreateProcessW is not waited for.
    using Spawn = LONG(__cdecl*)(char* const*, int);
    const auto spawn = wine_export<Spawn>(L"ntdll.dll", "__wine_unix_spawnvp");
    std::vector<std::string> words{utf8(program)};
    for (const std::wstring& argument : arguments) {
        words.push_back(utf8(argument));
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return spawn != nullptr && spawn(argv.data(), wait ? TRUE : FALSE) == 0;
}

#include "environment.h"

#include <windows.h>

#include <tlhelp32.h>

#include "owners.h"

namespace {

// A value of HKEY_LOCAL_MACHINE, a number or a string as it stands, or
// "not set" or why it cannot be read.
std::wstring machine_value(const wchar_t* key, const wchar_t* name)
{
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS read = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_RT_REG_SZ, &type, nullptr, &size);
    if (read == ERROR_FILE_NOT_FOUND) {
        return L"not set";
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (read == ERROR_SUCCESS) {
        read = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_RT_REG_SZ, &type, text.data(), &size);
    }
    if (read != ERROR_SUCCESS) {
        return L"unreadable (error " + std::to_wstring(read) + L")";
    }
    if (type == REG_DWORD) {
        DWORD number = 0;
        CopyMemory(&number, text.data(), sizeof number);
        return std::to_wstring(number);
    }
    text.resize(lstrlenW(text.c_str()));
    return text;
}

constexpr wchar_t current_version[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::wstring windows_line()
{
    wchar_t language[8];
    wsprintfW(language, L"0x%04X", GetUserDefaultUILanguage());
    return L"Windows: " + machine_value(current_version, L"ProductName") + L", edition " +
           machine_value(current_version, L"EditionID") + L", release " +
           machine_value(current_version, L"DisplayVersion") + L", build " +
           machine_value(current_version, L"CurrentBuildNumber") + L", update build revision " +
           machine_value(current_version, L"UBR") + L"; interface language ID " + language;
}

std::wstring token_line()
{
    OwnedHandle token;
    SetLastError(0xDEADBEEF);
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
        const DWORD error = GetLastError();
        return L"Elevation and integrity level: the token could not be opened (error " + std::to_wstring(error) + L")";
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    SetLastError(0xDEADBEEF);
    const std::wstring elevated =
        GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)
            ? (elevation.TokenIsElevated != 0 ? L"elevated" : L"not elevated")
            : L"elevation unreadable (error " + std::to_wstring(GetLastError()) + L")";
    // The label's SID ends in the level: 0x2000 medium, 0x3000 high, 0x4000 system.
    std::wstring integrity;
    SetLastError(0xDEADBEEF);
    GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<BYTE> label(size > 0 ? size : 1);
    SetLastError(0xDEADBEEF);
    if (size > 0 && GetTokenInformation(token.get(), TokenIntegrityLevel, label.data(), size, &size)) {
        const auto* mandatory = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data());
        const DWORD level =
            *GetSidSubAuthority(mandatory->Label.Sid, *GetSidSubAuthorityCount(mandatory->Label.Sid) - 1u);
        wchar_t hex[12];
        wsprintfW(hex, L"0x%04X", level);
        integrity = std::wstring(L"integrity level ") + hex +
                    (level >= SECURITY_MANDATORY_SYSTEM_RID   ? L" (system)"
                     : level >= SECURITY_MANDATORY_HIGH_RID   ? L" (high)"
                     : level >= SECURITY_MANDATORY_MEDIUM_RID ? L" (medium)"
                                                              : L" (low)");
    } else {
        integrity = L"integrity level unreadable (error " + std::to_wstring(GetLastError()) + L")";
    }
    return L"This program runs " + elevated + L", at " + integrity;
}

std::wstring object_name(HANDLE object)
{
    wchar_t name[256];
    DWORD needed = 0;
    return GetUserObjectInformationW(object, UOI_NAME, name, sizeof name, &needed) ? std::wstring(name)
                                                                                    : std::wstring(L"(unreadable)");
}

std::wstring session_line()
{
    DWORD session = 0;
    SetLastError(0xDEADBEEF);
    const std::wstring id = ProcessIdToSessionId(GetCurrentProcessId(), &session)
                                ? std::to_wstring(session)
                                : L"unreadable (error " + std::to_wstring(GetLastError()) + L")";
    // A window station that is not visible (a service's) shows no window to anyone.
    const HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    const bool visible = station != nullptr &&
                         GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
                         (flags.dwFlags & WSF_VISIBLE) != 0;
    const std::wstring desktop = object_name(GetThreadDesktop(GetCurrentThreadId()));
    // The desktop that receives the user's input: none is open to this program
    // while the screen is locked or another desktop (a UAC prompt's) is shown.
    const HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    const std::wstring input_name = input != nullptr ? object_name(input) : L"none open to this program";
    if (input != nullptr) {
        CloseDesktop(input);
    }
    return L"Session " + id + L", window station " + (station != nullptr ? object_name(station) : L"(none)") +
           (visible ? L" (visible)" : L" (not visible: nothing shown there is seen)") + L", desktop " + desktop +
           L", input desktop " + input_name;
}

std::wstring explorer_line()
{
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    int running = 0;
    const OwnedFile snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = snapshot ? Process32FirstW(snapshot.get(), &entry) : FALSE; more;
         more = Process32NextW(snapshot.get(), &entry)) {
        DWORD its = 0;
        if (lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0 && ProcessIdToSessionId(entry.th32ProcessID, &its) &&
            its == session) {
            ++running;
        }
    }
    return L"Explorer: " + std::to_wstring(running) + L" explorer.exe in this session; taskbar " +
           (FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr ? L"shown" : L"absent");
}

std::wstring display_line()
{
    const HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen != nullptr) {
        ReleaseDC(nullptr, screen);
    }
    return L"Display: " + std::to_wstring(GetSystemMetrics(SM_CXVIRTUALSCREEN)) + L" by " +
           std::to_wstring(GetSystemMetrics(SM_CYVIRTUALSCREEN)) + L" pixels on " +
           std::to_wstring(GetSystemMetrics(SM_CMONITORS)) + L" monitor(s), " + std::to_wstring(dpi) + L" dpi (" +
           std::to_wstring(dpi * 100 / 96) + L"%)";
}

std::wstring security_lines()
{
    // SmartScreen for programs: the Group Policy "Configure Windows Defender
    // SmartScreen" (SmartScreen.admx) where it is set, else the user's choice
    // in Explorer's key.
    return L"SmartScreen: EnableSmartScreen of its policy " +
           machine_value(L"SOFTWARE\\Policies\\Microsoft\\Windows\\System", L"EnableSmartScreen") +
           L", ShellSmartScreenLevel " +
           machine_value(L"SOFTWARE\\Policies\\Microsoft\\Windows\\System", L"ShellSmartScreenLevel") +
           L"; Explorer's SmartScreenEnabled " +
           machine_value(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer", L"SmartScreenEnabled") +
           L". Defender real-time protection: DisableRealtimeMonitoring " +
           machine_value(L"SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection", L"DisableRealtimeMonitoring") +
           L", by policy " +
           machine_value(L"SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Real-Time Protection",
                         L"DisableRealtimeMonitoring") +
           L". Long paths: LongPathsEnabled " +
           machine_value(L"SYSTEM\\CurrentControlSet\\Control\\FileSystem", L"LongPathsEnabled");
}

} // namespace

std::vector<std::wstring> environment_lines()
{
    return {windows_line(), token_line(), session_line(), explorer_line(), display_line(), security_lines()};
}

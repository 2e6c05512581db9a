#include "smart_app_control.h"

#include <windows.h>

namespace {

// Microsoft documents no Win32 call that tells the state; its WinRT class
// SmartAppControlPolicy exists only from build 10.0.23504 on, and tells only
// whether it is enabled. Windows keeps the state in this value of the code
// integrity policy's key, which Microsoft's own answers on its Q&A site name
// as the place of Smart App Control's mode: 0 off, 1 on, 2 evaluation. It is
// trusted only so far as to tell the tester what the state means: it is read,
// never written, nothing else depends on it, and any other value is told as
// it is.
constexpr wchar_t policy_key[] = L"SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";
constexpr wchar_t state_value[] = L"VerifiedAndReputablePolicyState";

constexpr DWORD state_off = 0;
constexpr DWORD state_on = 1;
constexpr DWORD state_evaluation = 2;

} // namespace

std::vector<std::wstring> smart_app_control_lines()
{
    DWORD state = 0;
    DWORD size = sizeof state;
    const LSTATUS read =
        RegGetValueW(HKEY_LOCAL_MACHINE, policy_key, state_value, RRF_RT_REG_DWORD, nullptr, &state, &size);
    if (read == ERROR_FILE_NOT_FOUND) {
        return {L"Smart App Control: not on this Windows (it has no state value)."};
    }
    if (read == ERROR_SUCCESS && state == state_off) {
        return {L"Smart App Control: off."};
    }
    if (read != ERROR_SUCCESS) {
        return {L"Could not read whether Smart App Control is on (error " + std::to_wstring(read) + L")."};
    }
    const std::wstring unsigned_launcher =
        L" For players: Smart App Control blocks an unsigned Tumblewick.exe too; sign it, with an RSA key, which "
        L"Smart App Control accepts, where it does not accept an ECC key.";
    if (state == state_on) {
        return {L"Smart App Control is on: Windows blocks programs that carry no trusted signature and have no "
                L"reputation. That covers this kit's programs, which are not signed, so scenarios may fail because "
                L"Windows blocks them, not because of the launcher." +
                unsigned_launcher};
    }
    if (state == state_evaluation) {
        return {L"Smart App Control is in evaluation: it blocks nothing yet, but Windows may turn it on, and then it "
                L"blocks programs that carry no trusted signature and have no reputation, this kit's unsigned "
                L"programs among them." +
                unsigned_launcher};
    }
    return {L"Smart App Control's state is " + std::to_wstring(state) + L", which this program does not know (0 off, " +
            L"1 on, 2 evaluation)."};
}

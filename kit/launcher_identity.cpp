#include "launcher_identity.h"

#include <windows.h>

#include <bcrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdint>
#include <cstring>

#include "owners.h"
#include "wine_host.h"

namespace {

std::vector<unsigned char> read_file(const std::wstring& path, bool& read)
{
    std::vector<unsigned char> bytes;
    read = false;
    const OwnedFile file(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) {
        return bytes;
    }
    LARGE_INTEGER size;
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart < 0x10000000) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        read = ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
               got == bytes.size();
    }
    return bytes;
}

std::wstring hex(const unsigned char* bytes, std::size_t count)
{
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::wstring status_text(NTSTATUS status)
{
    wchar_t text[16];
    wsprintfW(text, L"0x%08X", static_cast<unsigned>(status));
    return text;
}

std::wstring sha256(const std::vector<unsigned char>& bytes)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) {
        return L"cannot be computed: BCryptOpenAlgorithmProvider gave " + status_text(status);
    }
    unsigned char digest[32];
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no object buffer, BCrypt keeps the hash object itself.
    status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    if (BCRYPT_SUCCESS(status)) {
        status = BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
    }
    if (BCRYPT_SUCCESS(status)) {
        status = BCryptFinishHash(hash, digest, sizeof digest, 0);
    }
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return BCRYPT_SUCCESS(status) ? hex(digest, sizeof digest)
                                  : L"cannot be computed: BCrypt gave " + status_text(status);
}

// The certificate-table entry of the data directory: a signature's place and size in the file.
std::wstring signature_entry(const std::vector<unsigned char>& bytes)
{
    IMAGE_DOS_HEADER dos;
    if (bytes.size() < sizeof dos) {
        return L"cannot tell: the file is shorter than a DOS header";
    }
    std::memcpy(&dos, bytes.data(), sizeof dos);
    IMAGE_NT_HEADERS64 nt;
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
        bytes.size() < static_cast<std::size_t>(dos.e_lfanew) + sizeof nt) {
        return L"cannot tell: the file has no 64-bit PE header";
    }
    std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_SECURITY) {
        return L"cannot tell: the file has no 64-bit PE header";
    }
    const IMAGE_DATA_DIRECTORY& table = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    if (table.Size == 0) {
        return L"none";
    }
    return L"yes, " + std::to_wstring(table.Size) + L" bytes of certificate table at offset " +
           std::to_wstring(table.VirtualAddress);
}

struct Meaning {
    LONG code;
    const wchar_t* text;
};

// The answers players' machines give most often, as wintrust.h and winerror.h name them.
constexpr Meaning meanings[] = {
    {ERROR_SUCCESS, L"signed, and the signature is trusted"},
    {TRUST_E_NOSIGNATURE, L"TRUST_E_NOSIGNATURE: no signature, or one that cannot be read"},
    {TRUST_E_BAD_DIGEST, L"TRUST_E_BAD_DIGEST: the file was changed after it was signed"},
    {CERT_E_UNTRUSTEDROOT, L"CERT_E_UNTRUSTEDROOT: the certificate chain ends in a root this machine does not trust"},
    {CERT_E_CHAINING, L"CERT_E_CHAINING: the certificate chain cannot be built to a root"},
    {CERT_E_EXPIRED, L"CERT_E_EXPIRED: the certificate has expired, and no time stamp keeps the signature valid"},
    {CERT_E_REVOKED, L"CERT_E_REVOKED: the certificate was revoked"},
    {CERT_E_WRONG_USAGE, L"CERT_E_WRONG_USAGE: the certificate is not for code signing"},
    {TRUST_E_EXPLICIT_DISTRUST, L"TRUST_E_EXPLICIT_DISTRUST: the certificate is marked as not trusted"},
    {TRUST_E_SUBJECT_NOT_TRUSTED, L"TRUST_E_SUBJECT_NOT_TRUSTED: the signature failed the check (also: bytes "
                                  L"other than zero after it, where EnableCertPaddingCheck is on)"},
    {TRUST_E_PROVIDER_UNKNOWN, L"TRUST_E_PROVIDER_UNKNOWN: no trust provider for this kind of file"},
    {CRYPT_E_SECURITY_SETTINGS, L"CRYPT_E_SECURITY_SETTINGS: the administrator has not trusted this publisher, "
                                L"and policy lets no user trust it"},
};

LONG verify_trust(const std::wstring& exe)
{
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = exe.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call keeps state for the caller until it is closed.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

std::wstring meaning_of(LONG result)
{
    const std::wstring text = status_text(result);
    for (const Meaning& meaning : meanings) {
        if (meaning.code == result) {
            return text + L" " + meaning.text;
        }
    }
    return text + L" (a code from winerror.h; look it up there)";
}

} // namespace

std::vector<std::wstring> launcher_identity(const std::wstring& exe)
{
    bool read = false;
    const std::vector<unsigned char> bytes = read_file(exe, read);
    if (!read || bytes.empty()) {
        return {L"Launcher under test: " + exe + L" cannot be read"};
    }
    std::vector<std::wstring> lines = {
        L"Launcher under test: " + exe,
        L"  sha256:    " + sha256(bytes),
        L"  signature: " + signature_entry(bytes),
    };
    const LONG result = verify_trust(exe);
    if (this_host().wine) {
        // Wine's trust provider checks neither the chain nor the digest as Windows does (it calls a
        // signature from a throw-away root trusted), so its answer is shown bare, as Wine's.
        lines.push_back(L"  WinVerifyTrust: " + status_text(result) +
                        L" from Wine, which does not check trust as Windows does; run the kit on Windows for "
                        L"what players' machines say");
    } else {
        lines.push_back(L"  WinVerifyTrust: " + meaning_of(result));
    }
    return lines;
}

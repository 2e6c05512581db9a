#pragma once

// Text in UTF-8, whole files, and the plain records that the test programs
// hand each other.

#include <windows.h>

#include "owners.h"

#include <string>
#include <utility>
#include <vector>

// Returns text as UTF-8.
inline std::string utf8(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

// Returns UTF-8 bytes as UTF-16.
inline std::wstring from_utf8(const std::string& bytes)
{
    if (bytes.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), size);
    return text;
}

// Writes bytes as the whole of the file at path; returns whether all were written.
inline bool write_file(const std::wstring& path, const std::string& bytes)
{
    const OwnedFile file{
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    return ok && written == bytes.size();
}

// Reads the whole of the file at path into bytes; returns whether it could.
inline bool read_file(const std::wstring& path, std::string& bytes)
{
    const OwnedFile file{
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (!file) {
        return false;
    }
    bytes.clear();
    char block[4096];
    DWORD got = 0;
    BOOL ok;
    while ((ok = ReadFile(file.get(), block, sizeof block, &got, nullptr)) && got > 0) {
        bytes.append(block, got);
    }
    return ok;
}

// A record: one field a line, "name=value", in UTF-8. A value is escaped so
// that whatever it holds, line ends included, reads back exactly: a backslash
// is written as \\, a line feed as \n and a carriage return as \r. (Text with
// an unpaired surrogate, which no UTF-8 can carry, would not; none occurs here.)
using Fields = std::vector<std::pair<std::string, std::wstring>>;

inline std::string record_text(const Fields& fields)
{
    std::string text;
    for (const auto& [name, value] : fields) {
        text += name + "=";
        for (const char c : utf8(value)) {
            text += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
        }
        text += "\n";
    }
    return text;
}

// Reads a record back; returns whether every line was a field in that form.
inline bool read_record(const std::string& text, Fields& fields)
{
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::size_t equals = text.find('=', start);
        if (equals == std::string::npos || equals > end) {
            return false;
        }
        std::string value;
        for (std::size_t at = equals + 1; at < end; ++at) {
            if (text[at] != '\\') {
                value += text[at];
                continue;
            }
            const char escaped = ++at < end ? text[at] : '\0';
            if (escaped != '\\' && escaped != 'n' && escaped != 'r') {
                return false;
            }
            value += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : '\\';
        }
        fields.emplace_back(text.substr(start, equals - start), from_utf8(value));
    }
    return start == text.size();
}

// The value of the first field of that name, or nothing.
inline const std::wstring* field(const Fields& fields, const std::string& name)
{
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

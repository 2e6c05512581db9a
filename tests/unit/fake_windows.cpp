#include "fake_windows.h"

#include <cstdio>
#include <cwctype>

namespace {

fake::Script script;
std::vector<std::wstring> recorded;

std::wstring hex(std::uint64_t value)
{
    wchar_t text[24];
    std::swprintf(text, sizeof text / sizeof text[0], L"0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::wstring text_or_null(const wchar_t* text)
{
    return text == nullptr ? std::wstring(L"(null)") : std::wstring(text);
}

template <typename Answer>
Answer lookup(const std::map<std::wstring, Answer>& answers, const std::wstring& path, Answer absent)
{
    const auto found = answers.find(path);
    return found == answers.end() ? absent : found->second;
}

} // namespace

namespace fake {

void reset(const Script& next)
{
    script = next;
    recorded.clear();
}

const std::vector<std::wstring>& calls()
{
    return recorded;
}

} // namespace fake

namespace windows {

OwnPath own_path()
{
    recorded.push_back(L"own_path");
    return script.own_path;
}

// Compares as the file system does, and is not recorded: it asks nothing of
// the system, and what follows it shows its answer.
bool same_name(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towupper(a[i]) != std::towupper(b[i])) {
            return false;
        }
    }
    return true;
}

Attributes file_attributes(const std::wstring& path)
{
    recorded.push_back(L"file_attributes " + path);
    return lookup(script.attributes, path, Attributes{false, 0, windows::error_file_not_found});
}

Attributes listed_attributes(const std::wstring& path)
{
    recorded.push_back(L"listed_attributes " + path);
    return lookup(script.listing, path, Attributes{false, 0, windows::error_file_not_found});
}

Result link_target_exists(const std::wstring& path)
{
    recorded.push_back(L"link_target_exists " + path);
    return lookup(script.link_targets, path, Result{false, windows::error_file_not_found});
}

Started shell_execute(const StartRequest& request)
{
    recorded.push_back(L"shell_execute mask=" + hex(request.mask) + L" verb=" + text_or_null(request.verb) + L" file=" +
                       text_or_null(request.file) + L" parameters=" + text_or_null(request.parameters) +
                       L" directory=" + text_or_null(request.directory) + L" show=" + std::to_wstring(request.show));
    return script.start;
}

void close_handle(void* handle)
{
    recorded.push_back(L"close_handle " + hex(reinterpret_cast<std::uintptr_t>(handle)));
}

void message_box(const wchar_t* text, const wchar_t* caption, std::uint32_t style)
{
    recorded.push_back(L"message_box style=" + hex(style) + L" caption=" + text_or_null(caption) + L" text=" +
                       text_or_null(text));
}

} // namespace windows

#include "named_parts.h"

#include <algorithm>

#include "box_on_screen.h"
#include "report.h"

std::optional<int> listed_or_refused(const std::vector<std::wstring>& given, const std::vector<std::wstring>& names,
                                     const std::wstring& kind)
{
    if (given.size() == 1 && given[0] == L"--list") {
        for (const std::wstring& name : names) {
            say(name);
        }
        return 0;
    }
    for (const std::wstring& name : given) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            say(L"No " + kind + L" is named " + shown(name) + L".");
            return 2;
        }
    }
    return std::nullopt;
}

bool chosen(const std::vector<std::wstring>& given, const std::wstring& name)
{
    return given.empty() || std::find(given.begin(), given.end(), name) != given.end();
}

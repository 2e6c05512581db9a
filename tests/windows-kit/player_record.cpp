#include "player_record.h"

#include "text_files.h"

namespace {

// Reads the flat JSON object that the stand-in player writes: string values,
// whole numbers and one list of strings; nothing else occurs in it.
class Reader {
  public:
    explicit Reader(const std::string& text) : text_(text)
    {
    }

    bool expect(char c)
    {
        skip_blanks();
        if (at_ >= text_.size() || text_[at_] != c) {
            return false;
        }
        ++at_;
        return true;
    }

    bool peek(char c)
    {
        skip_blanks();
        return at_ < text_.size() && text_[at_] == c;
    }

    bool string(std::wstring& value)
    {
        if (!expect('"')) {
            return false;
        }
        std::string bytes;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    return false;
                }
                c = text_[at_++];
                if (c == 'u') {
                    if (at_ + 4 > text_.size()) {
                        return false;
                    }
                    // The player escapes only control characters this way.
                    c = static_cast<char>(std::stoi(text_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                }
            }
            bytes += c;
        }
        value = from_utf8(bytes);
        return expect('"');
    }

    bool number(long long& value)
    {
        skip_blanks();
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        if (at_ == start) {
            return false;
        }
        value = std::stoll(text_.substr(start, at_ - start));
        return true;
    }

    bool strings(std::vector<std::wstring>& values)
    {
        if (!expect('[')) {
            return false;
        }
        while (!peek(']')) {
            std::wstring value;
            if ((!values.empty() && !expect(',')) || !string(value)) {
                return false;
            }
            values.push_back(value);
        }
        return expect(']');
    }

  private:
    void skip_blanks()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

} // namespace

bool read_player_record(const std::wstring& path, PlayerRecord& record)
{
    std::string text;
    if (!read_file(path, text)) {
        return false;
    }
    Reader reader(text);
    if (!reader.expect('{')) {
        return false;
    }
    int fields = 0;
    while (!reader.peek('}')) {
        std::wstring key;
        if ((fields > 0 && !reader.expect(',')) || !reader.string(key) || !reader.expect(':')) {
            return false;
        }
        long long number = 0;
        bool ok = false;
        if (key == L"command_line") {
            ok = reader.string(record.command_line);
        } else if (key == L"arguments") {
            ok = reader.strings(record.arguments);
        } else if (key == L"current_folder") {
            ok = reader.string(record.current_folder);
        } else if (key == L"module") {
            ok = reader.string(record.module);
        } else if (key == L"startup_flags") {
            ok = reader.number(number);
            record.startup_flags = static_cast<std::uint32_t>(number);
        } else if (key == L"show_window") {
            ok = reader.number(number);
            record.show_window = static_cast<int>(number);
        }
        if (!ok) {
            return false;
        }
        ++fields;
    }
    return fields == 6 && reader.expect('}');
}

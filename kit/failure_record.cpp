#include "failure_record.h"

#include <windows.h>

#include "box_on_screen.h"
#include "owners.h"
#include "text_files.h"
#include "top_windows.h"

namespace {

std::wstring listed(HWND window)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    RECT place{};
    GetWindowRect(window, &place);
    return shown(caption_of(window)) + L", class " + class_of(window) + L", at " + std::to_wstring(place.left) + L"," +
           std::to_wstring(place.top) + L" to " + std::to_wstring(place.right) + L"," + std::to_wstring(place.bottom) +
           L", process " + std::to_wstring(owner) + L" " + program_of(window) + L"\r\n";
}

// The whole virtual screen, every monitor of it, as a 24-bit BMP file.
bool screen_picture(std::string& file)
{
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (width <= 0 || height <= 0) {
        return false;
    }
    const HDC screen = GetDC(nullptr);
    if (screen == nullptr) {
        return false;
    }
    const OwnedMemoryDC memory{CreateCompatibleDC(screen)};
    const OwnedBitmap bitmap{CreateCompatibleBitmap(screen, width, height)};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height; // rows from the bottom up, as a BMP file holds them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u; // rows are padded to four bytes
    const DWORD pixels = row * static_cast<DWORD>(height);
    std::string bytes(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + pixels, '\0');
    bool copied = false;
    if (memory && bitmap) {
        const HGDIOBJ previous = SelectObject(memory.get(), bitmap.get());
        // CAPTUREBLT takes layered windows too, as the screen shows them.
        copied = BitBlt(memory.get(), 0, 0, width, height, screen, left, top, SRCCOPY | CAPTUREBLT);
        SelectObject(memory.get(), previous);
        // GetDIBits wants the bitmap selected into no device context.
        copied = copied && GetDIBits(memory.get(), bitmap.get(), 0, static_cast<UINT>(height),
                                     &bytes[sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)], &info,
                                     DIB_RGB_COLORS) == height;
    }
    ReleaseDC(nullptr, screen);
    if (!copied) {
        return false;
    }
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42; // "BM"
    header.bfSize = static_cast<DWORD>(bytes.size());
    header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biSizeImage = pixels;
    CopyMemory(&bytes[0], &header, sizeof header);
    CopyMemory(&bytes[sizeof header], &info.bmiHeader, sizeof info.bmiHeader);
    file = std::move(bytes);
    return true;
}

// Where records go, and those written there that no failure has kept yet.
struct Records {
    std::wstring folder;
    int taken = 0;
    unsigned long long picture_bytes = 0; // of the pictures in the folder
    struct Pending {
        std::wstring picture;
        std::wstring windows;
        unsigned long long bytes;
    };
    std::vector<Pending> pending;
};

Records records;

// A run keeps pictures up to this many bytes, some twenty of a full HD screen;
// past it, only the lists of windows, so that a run in which everything fails
// does not fill the disk.
constexpr unsigned long long most_picture_bytes = 128ull << 20;

bool made(const std::wstring& folder, std::vector<std::wstring>& problems)
{
    SetLastError(0xDEADBEEF);
    if (CreateDirectoryW(folder.c_str(), nullptr)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        return true;
    }
    problems.push_back(L"could not make " + folder + L" for the pictures of the screen: error " +
                       std::to_wstring(error));
    return false;
}

} // namespace

void keep_records_in(const std::wstring& folder)
{
    records.folder = folder;
}

ScreenRecord screen_record()
{
    ScreenRecord record;
    record.taken = true;
    if (records.folder.empty() || !made(records.folder, record.problems)) {
        return record;
    }
    const std::wstring stem = records.folder + L"\\taken " + std::to_wstring(++records.taken);
    std::string picture;
    if (records.picture_bytes >= most_picture_bytes) {
        record.problems.push_back(L"no picture of the screen was taken: this run's pictures reached " +
                                  std::to_wstring(most_picture_bytes >> 20) + L" MB");
    } else if (!screen_picture(picture)) {
        record.problems.push_back(L"the screen could not be copied for a picture");
    } else if (!write_file(stem + L" screen.bmp", picture)) {
        record.problems.push_back(L"could not write the picture of the screen to " + stem + L" screen.bmp");
    } else {
        record.picture = stem + L" screen.bmp";
        records.picture_bytes += picture.size();
    }
    // EnumWindows promises no order.
    std::wstring windows = L"The shown top-level windows:\r\n";
    for (const HWND window : windows_on_screen()) {
        windows += listed(window);
    }
    if (write_file(stem + L" windows.txt", utf8(windows))) {
        record.windows = stem + L" windows.txt";
    } else {
        record.problems.push_back(L"could not write the list of windows to " + stem + L" windows.txt");
    }
    records.pending.push_back({record.picture, record.windows, record.picture.empty() ? 0 : picture.size()});
    return record;
}

std::vector<std::wstring> save_record(const ScreenRecord& record, const std::wstring& name)
{
    std::vector<std::wstring> problems = record.problems;
    if (records.folder.empty()) {
        return problems;
    }
    const std::wstring stem = records.folder + L"\\" + name;
    for (const auto& [taken, kept] : {std::pair{record.picture, stem + L" screen.bmp"},
                                      std::pair{record.windows, stem + L" windows.txt"}}) {
        if (taken.empty()) {
            continue;
        }
        SetLastError(0xDEADBEEF);
        if (!MoveFileExW(taken.c_str(), kept.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD error = GetLastError();
            problems.push_back(L"could not move " + taken + L" to " + kept + L": error " + std::to_wstring(error));
        }
    }
    std::erase_if(records.pending, [&](const Records::Pending& p) { return p.picture == record.picture &&
                                                                           p.windows == record.windows; });
    return problems;
}

void forget_unsaved()
{
    for (const Records::Pending& pending : records.pending) {
        for (const std::wstring& file : {pending.picture, pending.windows}) {
            if (!file.empty()) {
                DeleteFileW(file.c_str());
            }
        }
        records.picture_bytes -= pending.bytes;
    }
    records.pending.clear();
}

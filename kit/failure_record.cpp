#include "failure_record.h"

#include <windows.h>

#include "box_on_screen.h"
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
    const HDC memory = CreateCompatibleDC(screen);
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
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
    if (memory != nullptr && bitmap != nullptr) {
        const HGDIOBJ previous = SelectObject(memory, bitmap);
        // CAPTUREBLT takes layered windows too, as the screen shows them.
        copied = BitBlt(memory, 0, 0, width, height, screen, left, top, SRCCOPY | CAPTUREBLT);
        SelectObject(memory, previous);
        // GetDIBits wants the bitmap selected into no device context.
        copied = copied && GetDIBits(memory, bitmap, 0, static_cast<UINT>(height),
                                     &bytes[sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)], &info,
                                     DIB_RGB_COLORS) == height;
    }
    if (bitmap != nullptr) {
        DeleteObject(bitmap);
    }
    if (memory != nullptr) {
        DeleteDC(memory);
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

} // namespace

ScreenRecord screen_record()
{
    ScreenRecord record;
    record.taken = true;
    if (!screen_picture(record.picture)) {
        record.picture.clear();
    }
    // EnumWindows promises no order.
    record.windows = L"The shown top-level windows:\r\n";
    for (const HWND window : windows_on_screen()) {
        record.windows += listed(window);
    }
    return record;
}

std::vector<std::wstring> save_record(const ScreenRecord& record, const std::wstring& folder, const std::wstring& name)
{
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            return {L"could not make " + folder + L" for the picture of the screen: error " + std::to_wstring(error)};
        }
    }
    std::vector<std::wstring> problems;
    const std::wstring picture_path = folder + L"\\" + name + L" screen.bmp";
    if (record.picture.empty() || !write_file(picture_path, record.picture)) {
        problems.push_back(L"could not save the picture of the screen to " + picture_path);
    }
    const std::wstring list_path = folder + L"\\" + name + L" windows.txt";
    if (!write_file(list_path, utf8(record.windows))) {
        problems.push_back(L"could not save the list of windows to " + list_path);
    }
    return problems;
}

std::vector<std::wstring> record_failure(const std::wstring& folder, const std::wstring& name)
{
    return save_record(screen_record(), folder, name);
}

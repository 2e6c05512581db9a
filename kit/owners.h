#pragma once

// Owners of what a Windows call hands out and another must give back: each
// releases what it holds when it goes out of scope, on every path, a thrown
// exception included. Each is named by what "none" means for it: process,
// thread, job and event handles are null when absent, files and searches
// INVALID_HANDLE_VALUE; mixing the two up either leaks or closes a
// handle that is not ours.

#include <windows.h>

#include <utility>

template <typename Value, Value none(), void release(Value)>
class Owner {
public:
    Owner() = default;
    explicit Owner(Value value) : value_(value) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    Owner(Owner&& other) noexcept : value_(std::exchange(other.value_, none())) {}
    Owner& operator=(Owner&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, none()));
        return *this;
    }
    ~Owner() { reset(); }

    Value get() const { return value_; }
    explicit operator bool() const { return value_ != none(); }
    // For a call that hands its result out through a pointer: what was held is released first.
    Value* out() {
        reset();
        return &value_;
    }
    // Gives up ownership: the caller releases what it returns.
    Value release_ownership() { return std::exchange(value_, none()); }
    void reset(Value value = none()) {
        if (value_ != none()) release(value_);
        value_ = value;
    }

private:
    Value value_ = none();
};

namespace owner_detail {
inline HANDLE null_handle() { return nullptr; }
inline HANDLE invalid_handle() { return INVALID_HANDLE_VALUE; }
inline void close_handle(HANDLE handle) { CloseHandle(handle); }
inline void find_close(HANDLE search) { FindClose(search); }
inline HLOCAL null_local() { return nullptr; }
inline void local_free(HLOCAL memory) { LocalFree(memory); }
inline HKEY null_key() { return nullptr; }
inline void close_key(HKEY key) { RegCloseKey(key); }
inline HICON null_icon() { return nullptr; }
inline void destroy_icon(HICON icon) { DestroyIcon(icon); }
inline HBITMAP null_bitmap() { return nullptr; }
inline void delete_bitmap(HBITMAP bitmap) { DeleteObject(bitmap); }
inline HDC null_dc() { return nullptr; }
inline void delete_dc(HDC dc) { DeleteDC(dc); }
}  // namespace owner_detail

// Processes, threads, jobs, events, mutexes, mappings: null when absent.
using OwnedHandle = Owner<HANDLE, owner_detail::null_handle, owner_detail::close_handle>;
// CreateFileW and the like: INVALID_HANDLE_VALUE when absent.
using OwnedFile = Owner<HANDLE, owner_detail::invalid_handle, owner_detail::close_handle>;
// FindFirstFileW: INVALID_HANDLE_VALUE when absent, closed with FindClose.
using OwnedSearch = Owner<HANDLE, owner_detail::invalid_handle, owner_detail::find_close>;
// What FormatMessageW, ConvertSidToStringSidW and the like allocate.
using OwnedLocal = Owner<HLOCAL, owner_detail::null_local, owner_detail::local_free>;
using OwnedKey = Owner<HKEY, owner_detail::null_key, owner_detail::close_key>;
// Icons this program made or copied (not shared ones from LoadIcon).
using OwnedIcon = Owner<HICON, owner_detail::null_icon, owner_detail::destroy_icon>;
using OwnedBitmap = Owner<HBITMAP, owner_detail::null_bitmap, owner_detail::delete_bitmap>;
// Memory device contexts from CreateCompatibleDC (not GetDC's, which ReleaseDC gives back).
using OwnedMemoryDC = Owner<HDC, owner_detail::null_dc, owner_detail::delete_dc>;

// The few C runtime and C++ library pieces that the compiler and the
// header-only standard library call, since the launcher links no runtime.
// This file is built with -fno-builtin so the loops below stay loops and do
// not turn into calls to themselves, and without link-time optimisation: the
// code generator adds calls to memset and memcpy after LTO has chosen which
// functions to keep, so these must come as finished machine code.
//
// What is deliberately missing, so that the link fails if the launcher ever
// needs it:
// - ___chkstk_ms, the stack probe: clang calls it for any stack frame larger
//   than one page (4 KiB), so no function may have locals that large. The
//   largest buffer, own_path()'s MAX_PATH characters, takes 520 bytes;
// - memcmp and the other comparison functions: names are compared by
//   CompareStringOrdinal, and nothing else compares memory;
// - atexit and __cxa_guard_acquire/release: there are no namespace-scope
//   objects with constructors or destructors (the build refuses them) and no
//   function-local statics.

#include <windows.h>

#include <cstddef>
#include <new>

namespace {

// Nothing in the launcher can go on without memory or past a broken string
// invariant: end the process on the spot, with no box and no partial action.
// TerminateProcess is there on Windows Vista, RaiseFailFastException only from
// Windows 7 on. On its own process it does not return, and the exit code it
// sets is neither of the launcher's own two.
[[noreturn]] void fail_fast()
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_NO_MEMORY));
    // Not reached. Should TerminateProcess ever come back, the process must still
    // not go on: stop it with an illegal instruction.
    __builtin_trap();
}

} // namespace

extern "C" {

void* memset(void* destination, int value, std::size_t count)
{
    auto* out = static_cast<unsigned char*>(destination);
    while (count-- != 0) {
        *out++ = static_cast<unsigned char>(value);
    }
    return destination;
}

void* memcpy(void* destination, const void* source, std::size_t count)
{
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    while (count-- != 0) {
        *out++ = *in++;
    }
    return destination;
}

void* memmove(void* destination, const void* source, std::size_t count)
{
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    if (out < in) {
        while (count-- != 0) {
            *out++ = *in++;
        }
    } else {
        while (count-- != 0) {
            out[count] = in[count];
        }
    }
    return destination;
}

std::size_t wcslen(const wchar_t* text)
{
    std::size_t length = 0;
    while (text[length] != L'\0') {
        ++length;
    }
    return length;
}

} // extern "C"

void* operator new(std::size_t size)
{
    void* block = HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1);
    if (block == nullptr) {
        fail_fast();
    }
    return block;
}

void operator delete(void* block) noexcept
{
    if (block != nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

void operator delete(void* block, std::size_t) noexcept
{
    operator delete(block);
}

namespace std {

void __throw_bad_alloc()
{
    fail_fast();
}

void __throw_bad_array_new_length()
{
    fail_fast();
}

void __throw_length_error(const char*)
{
    fail_fast();
}

void __throw_logic_error(const char*)
{
    fail_fast();
}

} // namespace std

// Asks the launcher's runtime for more memory than any heap gives, as one of
// the launcher's strings would on a machine out of memory. The runtime must end
// the process there and then: exit code 2 or 3 means it came back.

#include <windows.h>

#include <cstddef>
#include <new>

extern "C" [[noreturn]] void out_of_memory_start()
{
    void* volatile block = ::operator new (std::size_t{1} << 62);
    ExitProcess(block == nullptr ? 2 : 3);
}

# Cross-compiles for 64-bit Windows with Debian's clang and lld against the
# mingw-w64 headers and import libraries.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${triple})

# The mingw-w64 headers and import libraries, and nothing of this Linux system:
# without a sysroot clang would also search /usr/include and /usr/include/c++.
set(CMAKE_SYSROOT /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# clang does not find the mingw-w64 GCC's libstdc++ by itself. The launcher
# uses the win32-thread variant's headers only; the test programs link the
# posix-thread variant, whose library has the std::mutex GoogleTest needs.
# Programs link the posix variant's library unless they link none; targets
# pick their headers with mingw_libstdcxx() below.
function(mingw_gcc_dir variable threads)
    file(GLOB dirs LIST_DIRECTORIES true /usr/lib/gcc/${triple}/*-${threads})
    if(NOT dirs)
        message(FATAL_ERROR "No mingw-w64 GCC with ${threads} threads under /usr/lib/gcc/${triple}")
    endif()
    list(SORT dirs COMPARE NATURAL ORDER DESCENDING)
    list(GET dirs 0 dir)
    set(${variable} ${dir} PARENT_SCOPE)
endfunction()
mingw_gcc_dir(MINGW_GCC_WIN32 win32)
mingw_gcc_dir(MINGW_GCC_POSIX posix)

function(mingw_libstdcxx target scope threads)
    set(dir ${MINGW_GCC_${threads}})
    target_include_directories(${target} SYSTEM BEFORE ${scope}
        ${dir}/include/c++ ${dir}/include/c++/${triple} ${dir}/include/c++/backward)
    if(threads STREQUAL POSIX)
        target_link_libraries(${target} ${scope} winpthread)
    endif()
endfunction()

# CMake would add ten Windows libraries of its own to every link; each target
# names what it imports.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${MINGW_GCC_POSIX}")

# Windows test programs run under Wine, in the build's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/internal/wine-run)

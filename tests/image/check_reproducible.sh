#!/bin/sh
# Builds Tumblewick.exe again from a copy of the sources in another folder and
# checks that the bytes are the same: no time stamp and no path in the image.
set -eu
sources=$1
built=$2
other=$(mktemp -d /tmp/tumblewick-again-XXXXXX)
trap 'rm -rf "$other"' EXIT
mkdir -p "$other/another/checkout"
cp -R "$sources/CMakeLists.txt" "$sources/LICENSE" "$sources/cmake" "$sources/release" "$sources/res" \
    "$sources/src" "$sources/tests" "$other/another/checkout/"
cmake -S "$other/another/checkout" -B "$other/build" -G Ninja \
    --toolchain "$other/another/checkout/cmake/windows-clang.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$other/build" --target Tumblewick >/dev/null
if cmp "$built" "$other/build/Tumblewick.exe"; then
    echo "identical builds: $(sha256sum "$built" | cut -d' ' -f1)"
else
    echo "the second build differs"
    exit 1
fi

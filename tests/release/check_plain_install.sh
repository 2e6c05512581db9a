#!/bin/sh
# Without scripts/ship/release, a plain install and a plain cpack of the build
# folder work too: they hold everything but the build record. The project's
# version comes from the build, in PROJECT_VERSION.
set -eu
build=$1
top=Tumblewick-$PROJECT_VERSION-win64
scratch=$(mktemp -d /tmp/tumblewick-install-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/installed" >/dev/null
installed=$(cd "$scratch/installed" && find . -type f | sort | tr '\n' ' ')
echo "installed: $installed"
[ "$installed" = "./LICENSE.txt ./README.txt ./Tumblewick.exe " ] || { echo "expected LICENSE.txt, README.txt and Tumblewick.exe"; exit 1; }
cmp "$build/Tumblewick.exe" "$scratch/installed/Tumblewick.exe"
(cd "$build" && cpack -B "$scratch/package" >/dev/null)
/usr/bin/python3 - "$scratch/package/$top.zip" "$top" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
print("packed: " + " ".join(names))
sys.exit(0 if names == [f"{sys.argv[2]}/{n}" for n in ("LICENSE.txt", "README.txt", "Tumblewick.exe")] else 1)
PY

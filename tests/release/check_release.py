#!/usr/bin/python3
"""Checks the releases that make_release.py made in FOLDER, both ways, from the same commit: the archive's
entries, modes and times, the launcher in it against the one built here, SHA256SUMS, the build
record, the Windows test kit made beside the first, which must hold the release's launcher, and
what the shipper had made in the first's dist/ before, which must be kept and named as kept;
both copies must give the same bytes, and the launcher in them must be the one built here, in
another folder, so that the build depends on no folder, time, user or setting. The project's
version and the kit's top folder come from the build, in PROJECT_VERSION and KIT_TOP. Prints one
line per property; exits 1 if any is wrong.

Usage: PROJECT_VERSION=a.b.c.d KIT_TOP=name check_release.py FOLDER BUILT_EXE
"""

import calendar
import hashlib
import os
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

from make_release import SHIPPERS_OWN

VERSION = os.environ["PROJECT_VERSION"]
TOP = f"Tumblewick-{VERSION}-win64"
ARCHIVE = TOP + ".zip"
ENTRIES = [  # (name, Unix mode)
    (f"{TOP}/BUILDINFO.txt", 0o100644),
    (f"{TOP}/LICENSE.txt", 0o100644),
    (f"{TOP}/README.txt", 0o100644),
    (f"{TOP}/Tumblewick.exe", 0o100755),
]


KIT_TOP = os.environ["KIT_TOP"]
KIT_ARCHIVE = KIT_TOP + ".zip"
KIT_FILES = ["README.txt", "Tumblewick.exe", "scenarios.exe", "stand_in_player.exe"]


def commit_time(checkout):
    return int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=checkout, capture_output=True, text=True,
                              check=True).stdout)


def extended_times(extra):
    """The times in a zip extra field's extended timestamp (0x5455): those that its flags name, in
    the order modification, access, creation, as far as the field holds them (a central header's
    field may hold only the first)."""
    times = []
    while len(extra) >= 4:
        kind, size = struct.unpack_from("<HH", extra)
        if kind == 0x5455:
            flags, data = extra[4], extra[5:4 + size]
            for bit in range(3):
                if flags & (1 << bit) and len(data) >= 4 * (len(times) + 1):
                    times.append(struct.unpack_from("<I", data, 4 * len(times))[0])
        extra = extra[4 + size:]
    return times


def recorded_times(archive_path):
    """Every time the archive records for its entries, as (entry, field, value): the DOS time of
    both headers, in seconds since 1970 read as UTC, and each time of the extended timestamps of
    both headers, whichever of them the packer wrote."""
    times = []
    data = Path(archive_path).read_bytes()
    with zipfile.ZipFile(archive_path) as archive:
        for info in archive.infolist():
            name = info.filename
            dos_time, dos_date = struct.unpack_from("<HH", data, info.header_offset + 10)
            local_dos = ((dos_date >> 9) + 1980, (dos_date >> 5) & 15, dos_date & 31,
                         dos_time >> 11, (dos_time >> 5) & 63, 2 * (dos_time & 31))
            name_length, extra_length = struct.unpack_from("<HH", data, info.header_offset + 26)
            start = info.header_offset + 30 + name_length
            local_extra = data[start:start + extra_length]
            times.append((name, "central DOS time", calendar.timegm(info.date_time)))
            times.append((name, "local DOS time", calendar.timegm(local_dos)))
            times += [(name, "central extended timestamp", t) for t in extended_times(info.extra)]
            times += [(name, "local extended timestamp", t) for t in extended_times(local_extra)]
    return times


def main():
    folder, built = Path(sys.argv[1]), Path(sys.argv[2])
    first, second_dist = folder / "kit" / "checkout", folder / "release" / "checkout" / "dist"
    failures = []

    def check(name, actual, expected):
        if actual == expected:
            print(f"ok   {name}")
        else:
            print(f"FAIL {name}: expected {expected!r}, got {actual!r}")
            failures.append(name)

    dist = first / "dist"
    check("scripts/ship/release leaves the archive and SHA256SUMS in dist", sorted(os.listdir(second_dist)),
          sorted([ARCHIVE, "SHA256SUMS"]))
    archive_bytes = (dist / ARCHIVE).read_bytes()
    check("both copies give the same archive bytes", (second_dist / ARCHIVE).read_bytes() == archive_bytes, True)
    check("both copies give the same SHA256SUMS", (second_dist / "SHA256SUMS").read_bytes(),
          (dist / "SHA256SUMS").read_bytes())

    verified = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=second_dist, capture_output=True,
                              text=True, check=False)
    check("sha256sum -c SHA256SUMS", (verified.returncode, verified.stdout.strip()), (0, f"{ARCHIVE}: OK"))

    epoch = commit_time(first)
    with zipfile.ZipFile(dist / ARCHIVE) as archive:
        infos = archive.infolist()
        check("entries, in order, with their modes",
              [(info.filename, info.external_attr >> 16) for info in infos], ENTRIES)
        exe = archive.read(f"{TOP}/Tumblewick.exe")
        record = archive.read(f"{TOP}/BUILDINFO.txt").decode("utf-8")
        licence = archive.read(f"{TOP}/LICENSE.txt")
        notes = archive.read(f"{TOP}/README.txt").decode("utf-8")

    # A DOS time counts in steps of two seconds, rounded down, and is read as UTC.
    times = recorded_times(dist / ARCHIVE)
    print("     the archive records: " + ", ".join(sorted({field for _, field, _ in times})))
    check("every time that every entry records is the commit's",
          [(name, field, value) for name, field, value in times
           if value != (epoch - epoch % 2 if "DOS" in field else epoch)], [])

    check("Tumblewick.exe in the archive is the one built here, in another folder", exe == built.read_bytes(), True)
    exe_sha256 = hashlib.sha256(exe).hexdigest()
    print(f"     the same bytes in three folders: sha256 {exe_sha256}")
    check("BUILDINFO.txt names the version", record.startswith(f"Build record of Tumblewick.exe {VERSION}\r\n"),
          True)
    check("BUILDINFO.txt names the sha256 of Tumblewick.exe", f"sha256 {exe_sha256}" in record, True)
    commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=first, capture_output=True, text=True,
                            check=True).stdout.strip()
    check("BUILDINFO.txt names the source commit", f"Source commit:      {commit}\r\n" in record, True)
    check("BUILDINFO.txt names SOURCE_DATE_EPOCH", f"SOURCE_DATE_EPOCH:  {epoch} " in record, True)
    release_info = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().splitlines() if "=" in line)
    debian = f"Debian {release_info['VERSION_ID'].strip(chr(34))} ({release_info['VERSION_CODENAME']})"
    check(f"BUILDINFO.txt names the Debian release as {debian}, not its point release",
          f"Debian release:     {debian}\r\n" in record, True)
    for package in ("clang", "lld", "llvm", "mingw-w64-x86-64-dev", "g++-mingw-w64-x86-64-win32", "cmake",
                    "ninja-build"):
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                                 check=False).stdout
        check(f"BUILDINFO.txt names {package} {version}", f"    {package} {version}\r\n" in record, True)
    # The kit of the first copy, made by scripts/ship/windows-test-kit beside the release.
    check("scripts/ship/windows-test-kit leaves the kit beside the release in dist, and what was there",
          sorted(os.listdir(dist)), sorted([ARCHIVE, "SHA256SUMS", KIT_ARCHIVE, "notes.txt", "signed"]))
    check("what the shipper made in dist before is kept, byte for byte",
          {name: (dist / name).read_bytes() for name in SHIPPERS_OWN if (dist / name).is_file()}, SHIPPERS_OWN)
    said = (folder / "kit" / "log.txt").read_text(errors="replace")
    check("the release says what it kept", [f"Kept as it was: dist/{name}" in said for name in ("notes.txt", "signed")],
          [True, True])
    with zipfile.ZipFile(dist / KIT_ARCHIVE) as kit:
        check("the kit's files", sorted(name for name in kit.namelist() if not name.endswith("/")),
              sorted(f"{KIT_TOP}/{name}" for name in KIT_FILES))
        check("the kit's Tumblewick.exe is the release's, byte for byte", kit.read(f"{KIT_TOP}/Tumblewick.exe") == exe,
              True)
        check("the kit's README.txt is kit/README.txt with CR LF line ends, for Notepad",
              kit.read(f"{KIT_TOP}/README.txt"), (first / "kit" / "README.txt").read_bytes().replace(b"\n", b"\r\n"))
    check("LICENSE.txt is the licence with CR LF line ends",
          licence, (first / "LICENSE").read_bytes().replace(b"\n", b"\r\n"))
    title = f"Tumblewick launcher {VERSION} for 64-bit Windows"
    check("README.txt names the version, underlined in full, and has CR LF line ends",
          (notes.startswith(f"{title}\r\n{'=' * len(title)}\r\n"), "@" in notes, "\n" in notes.replace("\r\n", "")),
          (True, False, False))

    print(f"{len(failures)} failed: {', '.join(failures)}" if failures else "the release is as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

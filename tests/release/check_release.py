#!/usr/bin/python3
"""Runs scripts/release in two fresh copies of the source tree and checks what
it gives: the archive's entries, modes and times, the launcher in it against
the one built here, SHA256SUMS and the build record. The first copy's build
folders are left configured for another processor first. The second copy lies
in a folder whose name has a space, its files carry other times, and it is
released with compiler flags in its environment, under another umask and time
zone, and, when this runs as root, by another user; both archives must be the
same bytes. Prints one line per property; exits 1 if any is wrong.

Usage: check_release.py SOURCE_DIR BUILT_EXE
"""

import calendar
import hashlib
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

TOP = "Tumblewick-1.0.0.0-win64"
ARCHIVE = TOP + ".zip"
ENTRIES = [  # (name, Unix mode)
    (f"{TOP}/BUILDINFO.txt", 0o100644),
    (f"{TOP}/LICENSE.txt", 0o100644),
    (f"{TOP}/README.txt", 0o100644),
    (f"{TOP}/Tumblewick.exe", 0o100755),
]


def copy_tree(source, target):
    """The sources with their git history, without what builds and releases left in them."""
    shutil.copytree(source, target, symlinks=True,
                    ignore=lambda folder, names: ["build", "dist"] if Path(folder) == source else [])


def release(checkout, umask, zone, user, log, environment=None):
    environment = {**os.environ, "TZ": zone, **(environment or {})}
    ids = {}
    if user is not None:
        environment["HOME"] = str(checkout)
        # Another user in full: its own group, and none of the caller's groups.
        ids = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
    with open(log, "wb") as output:
        return subprocess.run(["scripts/release"], cwd=checkout, env=environment, umask=umask, **ids,
                              stdin=subprocess.DEVNULL, stdout=output, stderr=output, check=False).returncode


def poison(checkout, log):
    """Leaves a build setting for another processor in both build folders' caches, as a developer may."""
    with open(log, "wb") as output:
        for folder in ("build/windows", "build/release"):
            subprocess.run(["cmake", "--preset", "windows", "-B", folder, "-DCMAKE_CXX_FLAGS=-march=haswell"],
                           cwd=checkout, stdin=subprocess.DEVNULL, stdout=output, stderr=output, check=True)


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
    source, built = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    failures = []

    def check(name, actual, expected):
        if actual == expected:
            print(f"ok   {name}")
        else:
            print(f"FAIL {name}: expected {expected!r}, got {actual!r}")
            failures.append(name)

    with tempfile.TemporaryDirectory(prefix="tumblewick-release-") as scratch:
        first = Path(scratch) / "first" / "checkout"
        second = Path(scratch) / "second copy" / "checkout"
        copy_tree(source, first)
        copy_tree(source, second)
        # Older, not newer: a source dated after the build would make Ninja configure again and again.
        earlier = time.time() - 10 * 365 * 86400
        for folder, _, names in os.walk(second):
            for name in names:
                os.utime(Path(folder) / name, (earlier, earlier), follow_symlinks=False)

        other_user = None
        if os.geteuid() == 0:
            other_user = pwd.getpwnam("nobody")
            os.chmod(scratch, 0o755)
            for folder, names, files in os.walk(second.parent):
                for name in [folder, *(os.path.join(folder, n) for n in names + files)]:
                    os.lchown(name, other_user.pw_uid, other_user.pw_gid)
        # Settings left in the first copy's build folders, and flags in the second one's
        # environment, must reach neither archive.
        poison(first, Path(scratch) / "poison.log")
        for checkout, umask, zone, user, environment in (
                (first, 0o022, "UTC0", None, {}),
                (second, 0o077, "Asia/Tokyo", other_user, {"CXXFLAGS": "-march=haswell"})):
            code = release(checkout, umask, zone, user, Path(scratch) / f"{checkout.parent.name}.log", environment)
            check(f"scripts/release in {checkout.parent.name!r} succeeds", code, 0)
            if code != 0:
                print((Path(scratch) / f"{checkout.parent.name}.log").read_text(errors="replace"))
                return 1

        dist = first / "dist"
        check("dist holds the archive and SHA256SUMS", sorted(os.listdir(dist)), sorted([ARCHIVE, "SHA256SUMS"]))
        archive_bytes = (dist / ARCHIVE).read_bytes()
        check("both copies give the same archive bytes", (second / "dist" / ARCHIVE).read_bytes() == archive_bytes,
              True)
        check("both copies give the same SHA256SUMS", (second / "dist" / "SHA256SUMS").read_bytes(),
              (dist / "SHA256SUMS").read_bytes())

        verified = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True,
                                  check=False)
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

    check("Tumblewick.exe in the archive is the one built here", exe == built.read_bytes(), True)
    exe_sha256 = hashlib.sha256(exe).hexdigest()
    check("BUILDINFO.txt names the sha256 of Tumblewick.exe", f"sha256 {exe_sha256}" in record, True)
    commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=source, capture_output=True, text=True,
                            check=True).stdout.strip()
    check("BUILDINFO.txt names the source commit", f"Source commit:      {commit}" in record, True)
    check("BUILDINFO.txt names SOURCE_DATE_EPOCH", f"SOURCE_DATE_EPOCH:  {commit_time(source)} " in record, True)
    release_info = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().splitlines() if "=" in line)
    debian = f"Debian {release_info['VERSION_ID'].strip(chr(34))} ({release_info['VERSION_CODENAME']})"
    check(f"BUILDINFO.txt names the Debian release as {debian}, not its point release",
          f"Debian release:     {debian}\r\n" in record, True)
    for package in ("clang", "lld", "llvm", "mingw-w64-x86-64-dev", "g++-mingw-w64-x86-64-win32", "cmake",
                    "ninja-build"):
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                                 check=False).stdout
        check(f"BUILDINFO.txt names {package} {version}", f"    {package} {version}\r\n" in record, True)
    check("LICENSE.txt is the licence with CR LF line ends",
          licence, (source / "LICENSE").read_bytes().replace(b"\n", b"\r\n"))
    check("README.txt names the version and has CR LF line ends",
          (notes.startswith("Tumblewick launcher 1.0.0.0 for 64-bit Windows\r\n"), "@" in notes,
           "\n" in notes.replace("\r\n", "")),
          (True, False, False))

    print(f"{len(failures)} failed: {', '.join(failures)}" if failures else "the release is as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

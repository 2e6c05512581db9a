#!/usr/bin/python3
"""Makes a release that the tests take, from nothing: the sources as they stand, without what
builds and releases left in them, as the one commit of a repository of their own. The commit's
identity and time are fixed, so each way below makes the same commit, and check_release.py checks
that both give the same bytes. Each way is a CTest fixture of its own, so that both run at once.

kit      The copy's build folders are left configured for another processor, and its dist/ holds
         what a shipper made there (SHIPPERS_OWN): a signed release, made before the kit as the kit's
         README suggests, and notes. Then scripts/ship/windows-test-kit makes the release and the
         Windows test kit in it. The copy stays in FOLDER/kit/checkout: check_release.py checks its
         kit too, and that what the shipper made is kept.
release  The copy lies in a folder whose name has a space, its files carry other times, and
         scripts/ship/release runs in it with compiler flags in its environment, under another umask
         and time zone, and, when this runs as root, as another user, in a temporary folder which
         that user can reach. The copy, without its build folder, is kept in FOLDER/release/checkout:
         the signing tests sign its release.

Usage: make_release.py kit|release SOURCE_DIR FOLDER
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The commit's identity and time. An odd number of seconds: a zip entry's DOS time counts in steps
# of two, so the archive's times show that it rounds as it must.
COMMIT_IDENTITY = {"GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.org", "GIT_COMMITTER_NAME": "Test",
                   "GIT_COMMITTER_EMAIL": "test@example.org", "GIT_AUTHOR_DATE": "2024-01-01T00:00:01Z",
                   "GIT_COMMITTER_DATE": "2024-01-01T00:00:01Z"}


# What a shipper made in dist/ before the kit, which making the release and the kit must keep.
SHIPPERS_OWN = {"signed/Tumblewick.exe": b"MZ the shipper's signed launcher\n",
                "signed/SHA256SUMS": b"the shipper's sums of the signed release\n",
                "notes.txt": b"the shipper's own notes\n"}


def start(arguments, cwd, log, environment=None, umask=-1, user=None):
    environment = {**os.environ, **(environment or {})}
    ids = {}
    if user is not None:
        environment["HOME"] = str(cwd)
        # Another user in full: its own group, and none of the caller's groups.
        ids = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
    with open(log, "ab") as output:
        return subprocess.Popen(arguments, cwd=cwd, env=environment, umask=umask, **ids, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=output)


def run(arguments, cwd, log, environment=None):
    if start(arguments, cwd, log, environment).wait() != 0:
        raise subprocess.CalledProcessError(1, arguments)


def committed_copy(source, target, log):
    shutil.copytree(source, target, symlinks=True,
                    ignore=lambda folder, names: [".git", "build", "dist"] if Path(folder) == source else [])
    run(["git", "init", "--quiet"], target, log)
    run(["git", "add", "--all"], target, log)
    run(["git", "commit", "--quiet", "--message", "the sources under test"], target, log, COMMIT_IDENTITY)


def kit(source, folder, command, log):
    checkout = folder / "checkout"
    committed_copy(source, checkout, log)
    # Build settings left in both build folders' caches, as a developer may leave them, must reach
    # neither the release nor the kit.
    poisons = [start(["cmake", "--preset", "windows", "-B", build, "-DCMAKE_CXX_FLAGS=-march=haswell"], checkout, log)
               for build in ("build/windows", "build/release")]
    if any(poison.wait() != 0 for poison in poisons):
        return 1
    for name, data in SHIPPERS_OWN.items():
        (checkout / "dist" / name).parent.mkdir(parents=True, exist_ok=True)
        (checkout / "dist" / name).write_bytes(data)
    return start([command], checkout, log, {"TZ": "UTC0"}, 0o022).wait()


def release(source, folder, command, log):
    with tempfile.TemporaryDirectory(prefix="tumblewick-release-") as scratch:
        checkout = Path(scratch) / "second copy" / "checkout"
        committed_copy(source, checkout, log)
        # Older, not newer: a source dated after the build would make Ninja configure again and again.
        earlier = time.time() - 10 * 365 * 86400
        for place, _, names in os.walk(checkout):
            for name in names:
                os.utime(Path(place) / name, (earlier, earlier), follow_symlinks=False)
        other_user = None
        if os.geteuid() == 0:
            other_user = pwd.getpwnam("nobody")
            os.chmod(scratch, 0o755)
            for place, names, files in os.walk(checkout.parent):
                for name in [place, *(os.path.join(place, n) for n in names + files)]:
                    os.lchown(name, other_user.pw_uid, other_user.pw_gid)
        # Compiler flags in the environment must not reach the release.
        code = start([command], checkout, log, {"TZ": "Asia/Tokyo", "CXXFLAGS": "-march=haswell"}, 0o077,
                     other_user).wait()
        if code == 0:
            shutil.copytree(checkout, folder / "checkout", symlinks=True,
                            ignore=lambda place, names: ["build"] if Path(place) == checkout else [])
        return code


WAYS = {"kit": (kit, "scripts/ship/windows-test-kit"), "release": (release, "scripts/ship/release")}


def main():
    way, source = sys.argv[1], Path(sys.argv[2]).resolve()
    folder = Path(sys.argv[3]) / way
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    log = folder / "log.txt"
    make, command = WAYS[way]
    code = make(source, folder, command, log)
    print(f"{'ok  ' if code == 0 else 'FAIL'} {command} in a copy of the sources: exit code {code}")
    if code != 0:
        print(log.read_text(errors="replace"))
    return 1 if code else 0


if __name__ == "__main__":
    sys.exit(main())

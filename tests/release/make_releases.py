#!/usr/bin/python3
"""Makes the releases that the tests take, each from nothing: the sources as they stand, committed
in a repository of their own, copied twice. The first copy's build folders are left configured for
another processor, then scripts/windows-test-kit makes the release and the Windows test kit from it.
The second copy lies in a folder whose name has a space, its files carry other times, and
scripts/release runs in it with compiler flags in its environment, under another umask and time zone,
and, when this runs as root, as another user. Both run at once.

The first copy stays in FOLDER/first/checkout: the signing test signs its release and the
end-to-end test runs its kit. The second copy lies in a temporary folder, which another user can
reach; its dist folder is kept in FOLDER/second copy/dist. check_release.py checks that both give
the same bytes.

Usage: make_releases.py SOURCE_DIR FOLDER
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


def run(arguments, cwd, log, environment=None):
    with open(log, "ab") as output:
        subprocess.run(arguments, cwd=cwd, env={**os.environ, **(environment or {})}, stdin=subprocess.DEVNULL,
                       stdout=output, stderr=output, check=True)


def committed_copy(source, target, log):
    """The sources as they stand, without what builds and releases left in them, as the one commit
    of a repository of their own: a release from uncommitted changes cannot be signed."""
    shutil.copytree(source, target, symlinks=True,
                    ignore=lambda folder, names: [".git", "build", "dist"] if Path(folder) == source else [])
    run(["git", "init", "--quiet"], target, log)
    run(["git", "add", "--all"], target, log)
    run(["git", "commit", "--quiet", "--message", "the sources under test"], target, log, COMMIT_IDENTITY)


def poison(checkout, log):
    """Leaves a build setting for another processor in both build folders' caches, as a developer may."""
    for folder in ("build/windows", "build/release"):
        run(["cmake", "--preset", "windows", "-B", folder, "-DCMAKE_CXX_FLAGS=-march=haswell"], checkout, log)


def start(command, checkout, umask, zone, user, log, environment):
    environment = {**os.environ, "TZ": zone, **environment}
    ids = {}
    if user is not None:
        environment["HOME"] = str(checkout)
        # Another user in full: its own group, and none of the caller's groups.
        ids = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
    with open(log, "ab") as output:
        return subprocess.Popen([command], cwd=checkout, env=environment, umask=umask, **ids,
                                stdin=subprocess.DEVNULL, stdout=output, stderr=output)


def main():
    source, folder = Path(sys.argv[1]).resolve(), Path(sys.argv[2])
    shutil.rmtree(folder, ignore_errors=True)
    first = folder / "first" / "checkout"
    first.parent.mkdir(parents=True)
    logs = {"first": folder / "first.log", "second copy": folder / "second copy.log"}
    committed_copy(source, first, logs["first"])
    with tempfile.TemporaryDirectory(prefix="tumblewick-release-") as scratch:
        second = Path(scratch) / "second copy" / "checkout"
        shutil.copytree(first, second, symlinks=True)
        # Older, not newer: a source dated after the build would make Ninja configure again and again.
        earlier = time.time() - 10 * 365 * 86400
        for place, _, names in os.walk(second):
            for name in names:
                os.utime(Path(place) / name, (earlier, earlier), follow_symlinks=False)

        other_user = None
        if os.geteuid() == 0:
            other_user = pwd.getpwnam("nobody")
            os.chmod(scratch, 0o755)
            for place, names, files in os.walk(second.parent):
                for name in [place, *(os.path.join(place, n) for n in names + files)]:
                    os.lchown(name, other_user.pw_uid, other_user.pw_gid)
        # Settings left in the first copy's build folders, and flags in the second one's
        # environment, must reach neither archive.
        poison(first, logs["first"])
        runs = [(name, start(command, checkout, umask, zone, user, logs[name], environment))
                for name, checkout, command, umask, zone, user, environment in (
                    ("first", first, "scripts/windows-test-kit", 0o022, "UTC0", None, {}),
                    ("second copy", second, "scripts/release", 0o077, "Asia/Tokyo", other_user,
                     {"CXXFLAGS": "-march=haswell"}))]
        failed = 0
        for name, process in runs:
            code = process.wait()
            print(f"{'ok  ' if code == 0 else 'FAIL'} {process.args[0]} in {name!r}: exit code {code}")
            if code != 0:
                print(logs[name].read_text(errors="replace"))
                failed = 1
        if not failed:
            shutil.copytree(second / "dist", folder / "second copy" / "dist")
    return failed


if __name__ == "__main__":
    sys.exit(main())

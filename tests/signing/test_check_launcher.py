"""scripts/ship/check-launcher on the release's exe, signed and not: its build of the release in a
clone, which the other tests here take, build records, its own inputs, and a build killed.
test_check_launcher_changes.py tries exes changed byte by byte, crafted signatures and certificate
tables, and header changes, in a session of its own beside this one.
"""

import os
import shutil
import signal
import time
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from signing_setup import TOP, check_launcher, copy_of_release, flip, run

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "ship" / "signing"))


@pytest.fixture(scope="session")
def checkout(scratch):
    return copy_of_release(scratch)


def test_check_launcher_builds_the_release_in_a_clone_and_keeps_it(checkout, commit, release, release_exe):
    """Checked first in this file: nothing has built the release of the commit yet."""
    made, kept = (check_launcher(checkout, release_exe) for _ in range(2))
    for checked, how in ((made, f"Built the release of commit {commit} with scripts/ship/release in a temporary clone"),
                         (kept, f"Compared with the release build of commit {commit} made here earlier, kept in")):
        assert (checked.returncode, how in checked.stdout, "the same bytes" in checked.stdout) == (0, True, True), \
            checked.stdout + checked.stderr
    said = made.stdout.splitlines()
    assert said[0].startswith(f"Building the release of commit {commit}") and "about a minute" in said[0], \
        "what it is about to do is said first, and how long it takes"
    now = {path.name: path.read_bytes() for path in (checkout / "dist").iterdir() if path.is_file()}
    assert now == release, "the build in a clone leaves dist/ as it was"


def test_check_launcher_finds_the_build_in_each(checkout, commit, release_exe, signed_by_file, scratch, keys):
    kept, _ = signed_by_file
    archived = scratch / "archived" / "Tumblewick.exe"
    archived.parent.mkdir()
    with zipfile.ZipFile(kept / f"{TOP}-signed.zip") as archive:
        archived.write_bytes(archive.read(f"{TOP}/Tumblewick.exe"))
    for exe, verdict in ((release_exe, f"the same bytes as the release build of commit {commit}"),
                         (kept / "Tumblewick.exe", f"the release build of commit {commit} plus a signature"),
                         (archived, f"the release build of commit {commit} plus a signature")):
        checked = check_launcher(checkout, "--ca-file", keys["root"], exe)
        assert (checked.returncode, verdict in checked.stdout) == (0, True), checked.stdout


def tree(checkout, listing):
    """The git tree that listing (as git ls-tree writes it) describes, stored in checkout."""
    return subprocess.run(["git", "mktree"], cwd=checkout, input=listing, capture_output=True, text=True,
                          check=True).stdout.strip()


def test_check_launcher_with_a_build_record(checkout, commit, release, release_exe, scratch):
    with zipfile.ZipFile(scratch / "release" / "release.zip") as archive:
        record = archive.read(f"{TOP}/BUILDINFO.txt").decode()
    folder = scratch / "records"
    folder.mkdir()
    clang = run(["dpkg-query", "-W", "-f=${Version}", "clang"]).stdout
    run(["git", "tag", "--annotate", "--message", "a release", "tagged-release"], cwd=checkout,
        env={"GIT_COMMITTER_NAME": "Test", "GIT_COMMITTER_EMAIL": "test@example.org"})
    tag = run(["git", "rev-parse", "tagged-release"], cwd=checkout).stdout.strip()
    empty_tree = tree(checkout, "")
    committer = {"GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.org", "GIT_COMMITTER_NAME": "Test",
                 "GIT_COMMITTER_EMAIL": "test@example.org"}
    bare = run(["git", "commit-tree", empty_tree, "-m", "before any release script"], cwd=checkout,
               env=committer).stdout.strip()
    # A commit whose release script, as the oldest did, builds in build/windows: here, no image.
    old_script = folder / "old-release"
    old_script.write_text("#!/bin/sh\nmkdir -p build/windows\nprintf 'no image' >build/windows/Tumblewick.exe\n"
                          "printf 'Source commit: none\\r\\n' >build/windows/BUILDINFO.txt\n")
    blob = run(["git", "hash-object", "-w", old_script], cwd=checkout).stdout.strip()
    scripts = tree(checkout, f"100755 blob {blob}\trelease\n")
    old = run(["git", "commit-tree", tree(checkout, f"040000 tree {scripts}\tscripts\n"), "-m", "an old release script"],
              cwd=checkout, env=committer).stdout.strip()
    changed = flip(release_exe.read_bytes(), 0x500)
    (folder / "changed.exe").write_bytes(changed)
    cases = [  # (name, record, exe, exit code, what the output says)
        ("this machine's record", record, release_exe, 0, "the same bytes"),
        ("another clang, the same bytes", record.replace(f"clang {clang}", "clang 1:99"), release_exe, 0,
         "clang: 1:99 there"),
        ("another clang, other bytes", record.replace(f"clang {clang}", "clang 1:99"), folder / "changed.exe", 2,
         "Cannot tell here"),
        ("a commit not here", record.replace(commit, "1" * 40), release_exe, 2, "is not in this checkout"),
        ("uncommitted changes", record.replace(commit, commit + " with uncommitted changes"), release_exe, 2,
         "uncommitted changes"),
        ("a moving ref", record.replace(commit, "HEAD"), release_exe, 2, "no full commit hash"),
        ("an abbreviated hash", record.replace(commit, commit[:12]), release_exe, 2, "no full commit hash"),
        ("a remote branch", record.replace(commit, "origin/main"), release_exe, 2, "no full commit hash"),
        ("the commit named twice", f"{record}Source commit: {'1' * 40}\n", release_exe, 2,
         "names its Source commit twice"),
        ("a space in the commit", record.replace(commit, commit[:20] + " " + commit[20:]), release_exe, 2,
         "no full commit hash"),
        ("the commit in upper case", record.replace(commit, commit.upper()), release_exe, 0, "the same bytes"),
        ("an annotated tag's hash", record.replace(commit, tag), release_exe, 2, "which is a tag object here"),
        ("a commit from before any release script", record.replace(commit, bare), release_exe, 2,
         "has no scripts/ship/release or scripts/release"),
        ("an old release script that builds in build/windows", record.replace(commit, old), release_exe, 2,
         f"the build of commit {old} in"),
        ("a UTF-16 record", record.encode("utf-16"), release_exe, 2, "it is UTF-16 text"),
        ("a NUL in a field", record.replace("Source commit:", "Source\0 commit:"), release_exe, 2, "holds a NUL byte"),
    ]
    for number, (name, text, exe, code, says) in enumerate(cases):
        path = folder / f"{number}.txt"
        path.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
        checked = check_launcher(checkout, "--buildinfo", path, exe)
        assert (checked.returncode, says in checked.stdout, "\0" in checked.stdout) == (code, True, False), \
            f"{name}:\n{checked.stdout}"


def test_check_launcher_refuses_its_own_inputs_at_once(checkout, release_exe, scratch, keys):
    """Each mistake in the tool's inputs gets the usage code, before any build, and none waits."""
    import check_launcher
    folder = scratch / "inputs"
    folder.mkdir()
    os.mkfifo(folder / "fifo")
    (folder / "no certificate.pem").write_text("no certificate\n")
    root = keys["root"].read_text()
    (folder / "cut short.pem").write_text(root[:len(root) // 2])
    not_utf8 = os.fsdecode(bytes(folder / "n") + b"\xff\xfe.exe")
    shutil.copy(release_exe, not_utf8)
    with open(folder / "huge.exe", "wb") as huge:
        huge.truncate(check_launcher.MOST_EXE_BYTES + 1)  # sparse: no disk is spent on it
    usage = check_launcher.EXIT["usage"]
    cases = [  # (name, arguments, exit code, what the output says)
        ("an exe that is not there", [folder / "none.exe"], usage, "cannot be opened (No such file or directory)"),
        ("a folder as the exe", [folder], usage, "is a folder"),
        ("a FIFO as the exe", [folder / "fifo"], usage, "is no regular file"),
        ("/dev/zero as the exe", ["/dev/zero"], usage, "is no regular file"),
        ("a FIFO as the build record", ["--buildinfo", folder / "fifo", release_exe], usage, "is no regular file"),
        ("a CA file that is not there", ["--ca-file", folder / "none.pem", release_exe], usage, "cannot be opened"),
        ("a folder as the CA file", ["--ca-file", folder, release_exe], usage, "is a folder"),
        ("a CA file without a certificate", ["--ca-file", folder / "no certificate.pem", release_exe], usage,
         "holds no PEM certificate"),
        ("an empty CA file name, as an unset variable gives", ["--ca-file", "", release_exe], usage,
         "the CA file is named by an empty path"),
        ("an empty build record name", ["--buildinfo", "", release_exe], usage,
         "the build record is named by an empty path"),
        ("-h after --, where it names the exe", ["--", "-h"], usage, "the exe -h cannot be opened"),
        ("a CA file cut short, as a copy and paste may leave it", ["--ca-file", folder / "cut short.pem", release_exe],
         usage, "has no end line: the file is cut short"),
        ("an option it does not know", ["--no-such-option", release_exe], usage, "unrecognized arguments"),
        ("an exe whose name is not UTF-8", [not_utf8], check_launcher.EXIT["the build"], "the same bytes"),
        ("an exe far larger than any build", [folder / "huge.exe"], check_launcher.EXIT["not the build"],
         "far more than the launcher and any signature it carries"),
    ]
    for name, arguments, code, says in cases:
        checked = subprocess.run(["scripts/ship/check-launcher", *map(str, arguments)], cwd=checkout,
                                 capture_output=True, text=True, errors="replace", timeout=120, check=False)
        output = checked.stdout + checked.stderr
        assert (checked.returncode, says in output, "Traceback" in output) == (code, True, False), f"{name}:\n{output}"


def test_check_launcher_cannot_tell_where_it_cannot_keep_its_build(checkout, release_exe):
    """A file where the builds are kept, as a stray copy could leave: told, not a traceback."""
    cache = checkout / "build" / "check-launcher"
    aside = cache.with_name("check-launcher aside")
    cache.mkdir(parents=True, exist_ok=True)  # as the first test leaves it
    cache.rename(aside)
    try:
        cache.write_text("")
        checked = check_launcher(checkout, release_exe)
    finally:
        cache.unlink()
        aside.rename(cache)
    assert (checked.returncode, "where the builds to compare with are kept, cannot be made or opened (File exists)"
            in checked.stdout, checked.stderr) == (2, True, ""), checked.stdout + checked.stderr


def test_check_launcher_ends_quietly_when_its_reader_stops(checkout, release_exe):
    """Its output goes to a pipe whose reader is gone before it starts, as with grep -q."""
    reading, writing = os.pipe()
    os.close(reading)
    try:
        checked = subprocess.run(["scripts/ship/check-launcher", release_exe], cwd=checkout, stdout=writing,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, timeout=120, check=False)
    finally:
        os.close(writing)
    assert (checked.returncode, checked.stderr) == (-signal.SIGPIPE, ""), checked.stderr


def build_processes(cache):
    """The command lines of the processes that run in a build under cache: their command line or
    working folder is there."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            where = os.readlink(entry / "cwd")
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue  # it ended meanwhile
        if where.startswith(str(cache)) or str(cache).encode() in command:
            found.append(command)
    return found


def test_a_killed_build_leaves_nothing_running_and_the_next_run_clears_it(checkout, commit, release_exe):
    """Last in this file: it makes a commit of its own, which it takes back."""
    cache = checkout / "build" / "check-launcher"
    run(["git", "commit", "--quiet", "--allow-empty", "--message", "a commit not built yet"], cwd=checkout,
        env={"GIT_AUTHOR_NAME": "Test", "GIT_AUTHOR_EMAIL": "test@example.org", "GIT_COMMITTER_NAME": "Test",
             "GIT_COMMITTER_EMAIL": "test@example.org"})
    try:
        child = subprocess.Popen(["scripts/ship/check-launcher", str(release_exe)], cwd=checkout,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert "Building the release of commit" in child.stdout.readline(), "the build is under way"
        # Killed once the release's compiler runs, which its own progress shows.
        deadline = time.monotonic() + 300
        while not any(b"clang" in command for command in build_processes(cache)) and time.monotonic() < deadline:
            time.sleep(0.05)
        child.kill()
        child.wait()
        # The group's watcher kills the build when check-launcher dies; a bounded wait for that.
        deadline = time.monotonic() + 10
        while build_processes(cache) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert build_processes(cache) == [], "nothing of the build runs on"
        assert list(cache.glob(".building-*")), "the killed run left its scratch folder"
    finally:
        run(["git", "reset", "--quiet", "--soft", "HEAD~1"], cwd=checkout)
    assert run(["git", "rev-parse", "HEAD"], cwd=checkout).stdout.strip() == commit
    checked = check_launcher(checkout, release_exe)
    assert (checked.returncode, list(cache.glob(".building-*"))) == (0, []), checked.stdout

"""Tells whether an exe is exactly the release build of a commit, signed or not.

Usage: check-launcher [--buildinfo BUILDINFO.txt] [--ca-file CA.pem] EXE
"""

import contextlib
import fcntl
import functools
import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
from pathlib import Path

import check_launcher_usage
import children
import inputs
import launcher_image
import signature
from check_launcher_usage import EXIT
from inputs import TOP, BadInput, shown

FULL_HASH = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")  # SHA-1 and SHA-256 repositories
UNCOMMITTED = " with uncommitted changes"  # what scripts/ship/release adds to the commit
CACHE = TOP / "build" / "check-launcher"
RELEASE_FILES = ("Tumblewick.exe", "BUILDINFO.txt")  # what a release build leaves beside each other
# Far more than each of these inputs holds: the launcher and its signatures take kilobytes, a
# build record one or two, the system's authorities a few hundred.
MOST_EXE_BYTES = 64 << 20
MOST_RECORD_BYTES = 64 << 10
MOST_AUTHORITY_BYTES = 16 << 20


class CannotTell(Exception):
    """The message says why, in one sentence."""


def run(arguments, **options):
    return children.run(arguments, **options)


def git(*arguments):
    return run(["git", "-C", str(TOP), *arguments])


def record_text(data):
    """A build record's text, as scripts/ship/release writes it: UTF-8, perhaps with a byte order
    mark that a Windows editor added."""
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        raise CannotTell("it is UTF-16 text, where a build record is UTF-8, as the release archive holds it")
    if b"\0" in data:
        raise CannotTell(f"it holds a NUL byte at offset {data.index(0)}, which no build record holds")
    try:
        return data.removeprefix(b"\xef\xbb\xbf").decode("utf-8")
    except UnicodeDecodeError as error:
        raise CannotTell(f"it is not UTF-8 text (byte {error.start})") from None


def read_record(data):
    """The fields of a build record, and its packages as {name: version}. Raises CannotTell when
    it names a field or a package twice, since either could be the one meant."""
    fields, packages, in_packages = {}, {}, False
    for line in record_text(data).replace("\r\n", "\n").split("\n"):
        if line.startswith("Debian packages that shape the bytes:"):
            in_packages = True
        elif in_packages and line.startswith("    ") and len(line.split()) == 2:
            name, version = line.split()
            if name in packages:
                raise CannotTell(f"it names the package {shown(name)} twice")
            packages[name] = version
        elif line and not line.startswith(" "):
            in_packages = False
            key, _, value = line.partition(":")
            if key.strip() in fields:
                raise CannotTell(f"it names its {shown(key.strip())} twice")
            fields[key.strip()] = value.strip()
    return fields, packages


def recorded_commit(fields):
    """The full commit hash that a record names, in the lower case git writes, else CannotTell
    with what it names instead."""
    commit = fields.get("Source commit", "")
    if not commit:
        raise CannotTell("it names no source commit: it is no build record")
    if commit.endswith(UNCOMMITTED) and FULL_HASH.fullmatch(commit.removesuffix(UNCOMMITTED).lower()):
        raise CannotTell(f"it records a build from uncommitted changes ({shown(commit)}); no commit builds those bytes")
    if not FULL_HASH.fullmatch(commit.lower()):
        raise CannotTell(f"it names {shown(commit)!r} as its commit, which is no full commit hash (40 or 64 "
                         "hexadecimal digits): a branch, HEAD or a short hash can name another commit tomorrow")
    return commit.lower()


def this_debian():
    release = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().splitlines() if "=" in line)
    return f"Debian {release.get('VERSION_ID', '?').strip(chr(34))} ({release.get('VERSION_CODENAME', '?')})"


@functools.cache
def installed_versions(names):
    """{name: version} of those of names (a tuple) that dpkg lists. One query for all of them, and
    one a run for the same names (a check reads the build record given and the kept build's, and
    sign checks twice): dpkg reads its whole status database for each. The names come from a
    record, so none may be taken as an option."""
    listed = run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", "--", *names]).stdout.splitlines()
    return dict(line.split(" ", 1) for line in listed if " " in line)


def machine_differences(fields, packages):
    """How this machine differs from the one a build record names: its Debian release and the
    versions of the packages the record lists."""
    differences = []
    if fields.get("Debian release") != this_debian():
        differences.append(f"Debian release: {shown(str(fields.get('Debian release')))} there, {this_debian()} here")
    installed = installed_versions(tuple(sorted(packages)))
    for name, version in sorted(packages.items()):
        here = installed.get(name, "").strip() or "not installed"
        if here != version:
            differences.append(f"{shown(name)}: {shown(version)} there, {here} here")
    return differences


@contextlib.contextmanager
def cache_held():
    """Holds the lock that every run holds, shared, while it works in CACHE; first, when no other
    run holds it, removes the scratch folders that killed runs left."""
    try:
        CACHE.mkdir(parents=True, exist_ok=True)
        lock = os.open(CACHE / ".lock", os.O_RDWR | os.O_CREAT, 0o644)
    except OSError as error:
        raise CannotTell(f"{CACHE}, where the builds to compare with are kept, cannot be made or opened "
                         f"({error.strerror})") from None
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for left in CACHE.glob(".building-*"):
                shutil.rmtree(left, ignore_errors=True)
        except BlockingIOError:
            pass  # another run builds now: what is there may be its own
        fcntl.flock(lock, fcntl.LOCK_SH)
        yield
    finally:
        os.close(lock)


def build_of(commit):
    """The release build of commit on this machine, made in a clone of this checkout unless one
    made earlier with the same package versions is kept. Returns its path and what was done."""
    kept = CACHE / commit
    if all((kept / name).is_file() for name in RELEASE_FILES) and \
            not machine_differences(*read_record((kept / "BUILDINFO.txt").read_bytes())):
        return kept / "Tumblewick.exe", f"Compared with the release build of commit {commit} made here earlier, kept " \
                                        f"in {kept}."
    log = CACHE / f"{commit}.log"
    print(f"Building the release of commit {commit} with scripts/ship/release in a temporary clone of this checkout, "
          f"which takes about a minute the first time; its log is {log}...", flush=True)
    with tempfile.TemporaryDirectory(prefix=".building-", dir=CACHE) as scratch:
        source = Path(scratch) / "source"
        with open(log, "w") as output:
            steps = [["git", "clone", "--quiet", "--shared", "--no-checkout", str(TOP), str(source)],
                     ["git", "-C", str(source), "checkout", "--quiet", "--detach", commit],
                     None]
            for step in steps:
                # Commits from before the shipper's tools had a folder of their own keep the release
                # script in scripts/; the oldest have none.
                if step is None:
                    scripts = [path for path in (source / "scripts" / "ship" / "release",
                                                 source / "scripts" / "release") if path.exists()]
                    if not scripts:
                        raise CannotTell(f"commit {commit} has no scripts/ship/release or scripts/release, so its "
                                         "release cannot be built here")
                    step = [str(scripts[0])]
                if children.run(step, cwd=source if step[0] != "git" else None, output=output).returncode != 0:
                    raise CannotTell(f"building the release of commit {commit} failed ({' '.join(step[:2])}); "
                                     f"its log is {log}")
        # The oldest release script built in build/windows.
        made = [folder for folder in (source / "build" / "release", source / "build" / "windows")
                if all((folder / name).is_file() for name in RELEASE_FILES)]
        if not made:
            raise CannotTell(f"the release script of commit {commit} ended well but left no build/release/ (or "
                             f"build/windows/) with {' and '.join(RELEASE_FILES)}; its log is {log}")
        fresh = Path(scratch) / "kept"
        fresh.mkdir()
        for name in RELEASE_FILES:
            shutil.copy(made[0] / name, fresh / name)
        shutil.rmtree(kept, ignore_errors=True)
        fresh.rename(kept)
    return kept / "Tumblewick.exe", f"Built the release of commit {commit} with scripts/ship/release in a temporary " \
                                    f"clone of this checkout, and kept it in {kept}; this checkout's dist/ is untouched."


def read_inputs(record_path, ca_file):
    """The record's bytes, checked to be a regular file that can be read, and the CA file checked
    to hold certificates: before any work, so that a mistake in them is told at once."""
    # An empty name is a mistake too (an unset variable, say), never the option left out.
    record = inputs.regular_file(record_path, "build record", MOST_RECORD_BYTES) if record_path is not None else None
    if ca_file is not None:
        check_ca_file(ca_file)
    return record


def check_ca_file(ca_file):
    """BadInput unless the CA file is a regular file that holds PEM certificates, each of which
    can be read: one that cannot makes OpenSSL read none of them."""
    text = inputs.regular_file(ca_file, "CA file", MOST_AUTHORITY_BYTES).decode("utf-8", errors="replace")
    try:
        found = signature.pem_certificates(text, f"the CA file {shown(ca_file)}")
    except signature.Unreadable as error:
        raise BadInput(str(error)) from None
    if not found:
        raise BadInput(f"the CA file {shown(ca_file)} holds no PEM certificate")


def commit_to_compare(record_path, record):
    """The commit to build, and how this machine differs from the record's (or [] without one)."""
    if record is None:
        commit = git("rev-parse", "--verify", "--quiet", "HEAD^{commit}").stdout.strip()
        if not commit:
            raise CannotTell(f"{TOP} is no git checkout with a commit")
        if git("status", "--porcelain", "--untracked-files=no").stdout.strip():
            print(f"This checkout has uncommitted changes; the comparison is with commit {commit} without them.")
        return commit, {}, []
    try:
        fields, packages = read_record(record)
        commit = recorded_commit(fields)
    except CannotTell as error:
        raise CannotTell(f"{shown(record_path)} is no build record to go by: {error}") from None
    differences = machine_differences(fields, packages)
    if differences:
        print(f"This machine is not the one {shown(record_path)} names, so it may build other bytes:")
        for line in differences:
            print(f"    {line}")
    return commit, fields, differences


def check_commit_is_here(commit, record_path):
    if git("rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}").stdout.strip() == commit:
        return
    if git("rev-parse", "--git-dir").returncode != 0:
        raise CannotTell(f"{TOP} is no git checkout, so it cannot build commit {commit}: run this in a clone")
    kind = git("cat-file", "-t", commit).stdout.strip()
    if kind:
        raise CannotTell(f"{shown(record_path)} names {commit}, which is a {kind} object here, not a commit; a build "
                         "record names the commit itself, as git rev-parse HEAD gives it")
    raise CannotTell(f"commit {commit} is not in this checkout; fetch it first")


def check(exe, record_path, ca_file):
    """Prints the verdict on exe; returns the exit code."""

    try:
        data = inputs.regular_file(exe, "exe", MOST_EXE_BYTES)
    except inputs.TooLarge as error:
        # Far more than the launcher and its signatures: no build, and not worth reading.
        print(f"{shown(exe)} is not a release build: it holds {error.size} bytes, far more than the launcher and any "
              "signature it carries.")
        return EXIT["not the build"]
    record = read_inputs(record_path, ca_file)
    exe = shown(exe)
    commit, fields, differences = commit_to_compare(record_path, record)
    check_commit_is_here(commit, record_path)
    with cache_held():
        build_exe, how = build_of(commit)
        print(how)
        try:
            build = launcher_image.read_image(build_exe.read_bytes())
        except launcher_image.NotAnImage as error:
            raise CannotTell(f"the build of commit {commit} in {build_exe} cannot be read: {error}") from None
        if record and not differences:
            recorded = (fields.get("Tumblewick.exe", "").split() + ["", ""])[:2]
            built = hashlib.sha256(build.data).hexdigest()
            if recorded[0] != "sha256" or recorded[1] != built:
                print(f"Note: {shown(record_path)} names {shown(' '.join(recorded))}, but commit {commit} builds "
                      f"sha256 {built} here.")
        difference, der = launcher_image.compare(data, build)
        if difference:
            if differences:
                print(f"Cannot tell here whether {exe} is the build that {shown(record_path)} names: it differs "
                      f"from this machine's build of commit {commit} at offset {difference.offset:#x} "
                      f"({difference.where}), and the packages above may explain that. Check it on the machine the "
                      "record names.")
                return EXIT["cannot tell"]
            print(f"{exe} is not the release build of commit {commit}: it first differs at offset "
                  f"{difference.offset:#x} ({difference.offset}), in {difference.where}.")
            if record_path is None:
                print("A build made on another Debian release or with other package versions differs too: give its "
                      "BUILDINFO.txt with --buildinfo to have that told apart.")
            return EXIT["not the build"]
        if not der:
            if data == build.data:
                print(f"{exe}: the same bytes as the release build of commit {commit}.")
            else:
                print(f"{exe}: the release build of commit {commit}, apart from the checksum field and the "
                      "certificate-table entry, which a signature leaves out; it carries no signature.")
            return EXIT["the build"]
        return signatures_verdict(exe, commit, data, build, der, ca_file)


def signatures_verdict(exe, commit, data, build, der, ca_file):
    """Prints what the signatures that der holds say, and whether each verifies, for an exe that
    is the build plus them; returns the exit code."""
    try:
        signatures = signature.read(der)
    except signature.Unreadable as error:
        print(f"{exe}: the release build of commit {commit} plus a signature that cannot be read: {error}.")
        return EXIT["not the build"]
    except signature.TooMany as error:
        raise CannotTell(f"{exe} is the release build of commit {commit} plus a signature, but {error}") from None
    extras = [extra for one in signatures for extra in one.extras]
    if extras:
        print(f"{exe} is not the release build of commit {commit} plus a signature: its signature holds more than "
              "a signature needs, which no verifier reads and which could carry anything:")
        for extra in extras:
            print(f"    {extra}")
        return EXIT["not the build"]
    against, named = signature.authorities(ca_file)
    nested = f", with {len(signatures) - 1} nested in it" if len(signatures) > 1 else ""
    print(f"{exe}: the release build of commit {commit} plus a signature{nested}.")
    failed = 0
    with tempfile.TemporaryDirectory(prefix=".building-", dir=CACHE) as scratch:
        alone = Path(scratch) / "alone.exe"
        for one in signatures:
            alone.write_bytes(launcher_image.with_signature(data, build, one.alone))
            why_not = signature.verify(one, alone, against, scratch)
            failed += why_not is not None
            print(f"  {one.name[0].upper()}{one.name[1:]}:")
            print(f"    signer:     {one.subject}")
            print(f"    issuer:     {one.issuer}")
            print(f"    digest:     {one.digest}")
            print(f"    time stamp: {one.time_stamp or 'none: the signature is valid only while its certificate is'}")
            print(f"    verifies:   yes, against {named}" if why_not is None else
                  f"    verifies:   NO, not against {named} ({why_not})")
    if failed:
        print(f"{failed} of its {len(signatures)} signatures {'does' if failed == 1 else 'do'} not verify: each "
              "must, since Windows may judge the exe by any of them.")
        return EXIT["not the build"]
    return EXIT["the build"]


def verdict(exe, record_path, ca_file):
    """Prints the verdict on exe, or why there is none; returns the exit code. scripts/ship/sign
    takes it on the exes it signs, in its own process."""
    try:
        return check(exe, record_path, ca_file)
    except BadInput as error:
        print(f"check-launcher: {error}.", file=sys.stderr)
        return EXIT["usage"]
    except CannotTell as error:
        print(f"Cannot tell: {error}.")
        return EXIT["cannot tell"]


def main():
    # Names that are not UTF-8 reach here as they are, and are shown with escapes.
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")
    arguments = check_launcher_usage.parser().parse_args()
    children.stop_on_signals()
    try:
        return verdict(arguments.exe, arguments.buildinfo, arguments.ca_file)
    except children.Interrupted as interruption:
        print(f"Cannot tell: stopped by {signal.Signals(interruption.args[0]).name}.")
        return EXIT["cannot tell"]


if __name__ == "__main__":
    sys.exit(main())

"""Tells whether an exe is exactly the release build of a commit, signed or not.

Usage: check-launcher [--buildinfo BUILDINFO.txt] [--ca-file CA.pem] EXE

Exit codes: 0 it is the build and every signature it carries verifies, 1 it is not or a signature does
not, 2 this cannot tell.
"""

import argparse
import hashlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import children
import launcher_image
import signature

TOP = Path(__file__).resolve().parents[3]
FULL_HASH = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")  # SHA-1 and SHA-256 repositories
CACHE = TOP / "build" / "check-launcher"


class CannotTell(Exception):
    """The message says why, in one sentence."""


def run(arguments, **options):
    return subprocess.run(arguments, capture_output=True, text=True, check=False, **options)


def git(*arguments):
    return run(["git", "-C", str(TOP), *arguments])


def read_record(text):
    """The fields of a build record, and its packages as {name: version}. Raises CannotTell when
    it names a field or a package twice, since either could be the one meant."""
    fields, packages, in_packages = {}, {}, False
    for line in text.replace("\r\n", "\n").split("\n"):
        if line.startswith("Debian packages that shape the bytes:"):
            in_packages = True
        elif in_packages and line.startswith("    ") and len(line.split()) == 2:
            name, version = line.split()
            if name in packages:
                raise CannotTell(f"it names the package {name} twice")
            packages[name] = version
        elif line and not line.startswith(" "):
            in_packages = False
            key, _, value = line.partition(":")
            if key.strip() in fields:
                raise CannotTell(f"it names its {key.strip()} twice")
            fields[key.strip()] = value.strip()
    return fields, packages


def this_debian():
    release = dict(line.split("=", 1) for line in Path("/etc/os-release").read_text().splitlines() if "=" in line)
    return f"Debian {release.get('VERSION_ID', '?').strip(chr(34))} ({release.get('VERSION_CODENAME', '?')})"


def machine_differences(fields, packages):
    """How this machine differs from the one a build record names: its Debian release and the
    versions of the packages the record lists."""
    differences = []
    if fields.get("Debian release") != this_debian():
        differences.append(f"Debian release: {fields.get('Debian release')} there, {this_debian()} here")
    # One query for all of them: dpkg reads its whole status database for each. The names come
    # from the record, so none may be taken as an option.
    listed = run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", "--", *packages]).stdout.splitlines()
    installed = dict(line.split(" ", 1) for line in listed if " " in line)
    for name, version in sorted(packages.items()):
        here = installed.get(name, "").strip() or "not installed"
        if here != version:
            differences.append(f"{name}: {version} there, {here} here")
    return differences


def build_of(commit):
    """The release build of commit on this machine, made in a clone of this checkout unless one
    made earlier with the same package versions is kept. Returns its path and what was done."""
    kept = CACHE / commit
    if (kept / "Tumblewick.exe").is_file() and (kept / "BUILDINFO.txt").is_file() and \
            not machine_differences(*read_record((kept / "BUILDINFO.txt").read_text())):
        return kept / "Tumblewick.exe", f"Compared with the release build of commit {commit} made here earlier, kept " \
                                        f"in {kept}."
    CACHE.mkdir(parents=True, exist_ok=True)
    log = CACHE / f"{commit}.log"
    with tempfile.TemporaryDirectory(prefix=".building-", dir=CACHE) as scratch:
        source = Path(scratch) / "source"
        with open(log, "w") as output:
            steps = [["git", "clone", "--quiet", "--shared", "--no-checkout", str(TOP), str(source)],
                     ["git", "-C", str(source), "checkout", "--quiet", "--detach", commit],
                     None]
            for step in steps:
                # Commits from before the shipper's tools had a folder of their own keep the release
                # script in scripts/.
                step = step or [str(next(path for path in (source / "scripts" / "ship" / "release",
                                                            source / "scripts" / "release") if path.exists()))]
                if children.run(step, cwd=source if step[0] != "git" else None, output=output).returncode != 0:
                    raise CannotTell(f"building the release of commit {commit} failed ({' '.join(step[:2])}); "
                                     f"its log is {log}")
        fresh = Path(scratch) / "kept"
        fresh.mkdir()
        for name in ("Tumblewick.exe", "BUILDINFO.txt"):
            shutil.copy(source / "build" / "release" / name, fresh / name)
        shutil.rmtree(kept, ignore_errors=True)
        fresh.rename(kept)
    return kept / "Tumblewick.exe", f"Built the release of commit {commit} with scripts/ship/release in a temporary " \
                                    f"clone of this checkout, and kept it in {kept}; this checkout's dist/ is untouched."


def check(exe, record_path, ca_file):
    """Prints the verdict on exe; returns the exit code."""
    try:
        data = Path(exe).read_bytes()
    except OSError as error:
        raise CannotTell(f"{exe} cannot be read ({error.strerror})") from None
    differences = []
    if record_path:
        try:
            fields, packages = read_record(Path(record_path).read_text(encoding="utf-8", errors="replace"))
        except OSError as error:
            raise CannotTell(f"{record_path} cannot be read ({error.strerror})") from None
        except CannotTell as error:
            raise CannotTell(f"{record_path} is no build record to go by: {error}") from None
        commit = fields.get("Source commit", "")
        if not commit:
            raise CannotTell(f"{record_path} names no source commit: it is no build record")
        if " " in commit:
            raise CannotTell(f"{record_path} records a build from uncommitted changes ({commit}); no commit "
                             "builds those bytes")
        if not FULL_HASH.fullmatch(commit):
            raise CannotTell(f"{record_path} names {commit!r} as its commit, which is no full commit hash (40 or 64 "
                             "hexadecimal digits): a branch, HEAD or a short hash can name another commit tomorrow")
        differences = machine_differences(fields, packages)
        if differences:
            print(f"This machine is not the one {record_path} names, so it may build other bytes:")
            for line in differences:
                print(f"    {line}")
    else:
        commit = git("rev-parse", "--verify", "--quiet", "HEAD^{commit}").stdout.strip()
        if not commit:
            raise CannotTell(f"{TOP} is no git checkout with a commit")
        if git("status", "--porcelain", "--untracked-files=no").stdout.strip():
            print(f"This checkout has uncommitted changes; the comparison is with commit {commit} without them.")
    if git("rev-parse", "--verify", "--quiet", f"{commit}^{{commit}}").stdout.strip() != commit:
        if git("rev-parse", "--git-dir").returncode != 0:
            raise CannotTell(f"{TOP} is no git checkout, so it cannot build commit {commit}: run this in a clone")
        raise CannotTell(f"commit {commit} is not in this checkout; fetch it first")

    build_exe, how = build_of(commit)
    print(how)
    try:
        build = launcher_image.read_image(build_exe.read_bytes())
    except launcher_image.NotAnImage as error:
        raise CannotTell(f"the build of commit {commit} in {build_exe} cannot be read: {error}") from None
    if record_path and not differences:
        recorded = fields.get("Tumblewick.exe", "").removeprefix("sha256 ")
        built = hashlib.sha256(build.data).hexdigest()
        if recorded != built:
            print(f"Note: {record_path} names sha256 {recorded}, but commit {commit} builds {built} here.")
    difference, der = launcher_image.compare(data, build)
    if difference:
        if differences:
            print(f"Cannot tell here whether {exe} is the build that {record_path} names: it differs from this "
                  f"machine's build of commit {commit} at offset {difference.offset:#x} ({difference.where}), and "
                  "the packages above may explain that. Check it on the machine the record names.")
            return 2
        print(f"{exe} is not the release build of commit {commit}: it first differs at offset {difference.offset:#x} "
              f"({difference.offset}), in {difference.where}.")
        if not record_path:
            print("A build made on another Debian release or with other package versions differs too: give its "
                  "BUILDINFO.txt with --buildinfo to have that told apart.")
        return 1
    if not der:
        if data == build.data:
            print(f"{exe}: the same bytes as the release build of commit {commit}.")
        else:
            print(f"{exe}: the release build of commit {commit}, apart from the checksum field and the "
                  "certificate-table entry, which a signature leaves out; it carries no signature.")
        return 0
    try:
        signatures = signature.read(der)
    except signature.Unreadable as error:
        print(f"{exe}: the release build of commit {commit} plus a signature that cannot be read: {error}.")
        return 1
    except signature.TooMany as error:
        raise CannotTell(f"{exe} is the release build of commit {commit} plus a signature, but {error}") from None
    against, named = signature.authorities(ca_file)
    nested = f", with {len(signatures) - 1} nested in it" if len(signatures) > 1 else ""
    print(f"{exe}: the release build of commit {commit} plus a signature{nested}.")
    failed = 0
    with tempfile.TemporaryDirectory(prefix="tw-check-") as scratch:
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
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(prog="check-launcher", description="Is this exe exactly our build?")
    parser.add_argument("--buildinfo", help="the BUILDINFO.txt whose commit and machine to compare with")
    parser.add_argument("--ca-file", help="check the signature against these authorities, not the system's")
    parser.add_argument("exe")
    arguments = parser.parse_args()
    children.stop_on_signals()
    try:
        return check(arguments.exe, arguments.buildinfo, arguments.ca_file)
    except CannotTell as error:
        print(f"Cannot tell: {error}.")
        return 2
    except children.Interrupted as interruption:
        print(f"Cannot tell: stopped by {signal.Signals(interruption.args[0]).name}.")
        return 2


if __name__ == "__main__":
    sys.exit(main())

"""The tools' own inputs, read at once and bounded: a file is read only when it is a regular
file (a FIFO, a device or a folder is refused before anything waits on it), and by its size or
up to a limit; the build's one version; text shown with every character that could act on a
terminal written as its code."""

import argparse
import os
import stat
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[3]


class BadInput(Exception):
    """The message names the input and what is wrong with it, in one sentence."""


class TooLarge(BadInput):
    """The file holds more bytes than any such input: size of them."""

    def __init__(self, message, size):
        super().__init__(message)
        self.size = size


def opened_regular(path, what):
    """The regular file at path, open to read, else BadInput."""
    if str(path) == "":
        raise BadInput(f"the {what} is named by an empty path")
    try:
        # Without waiting: opening a FIFO to read would wait for a writer.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        raise BadInput(f"the {what} {shown(str(path))} cannot be opened ({error.strerror})") from None
    except ValueError:
        # A name read from a file (a checksum list's) can hold one; no file's name does.
        raise BadInput(f"the {what} {shown(str(path))} cannot be opened: its name holds a NUL byte") from None
    mode = os.fstat(descriptor).st_mode
    if not stat.S_ISREG(mode):
        os.close(descriptor)
        kind = "a folder" if stat.S_ISDIR(mode) else "no regular file (a FIFO, a device or a socket)"
        raise BadInput(f"the {what} {shown(str(path))} is {kind}")
    return os.fdopen(descriptor, "rb")


def read_bounded(opened, path, what, size):
    try:
        return opened.read(size)
    except OSError as error:
        raise BadInput(f"the {what} {shown(str(path))} cannot be read ({error.strerror})") from None


def regular_file(path, what, limit):
    """The bytes of the regular file at path, by its size, when that is at most limit, else BadInput."""
    with opened_regular(path, what) as opened:
        size = os.fstat(opened.fileno()).st_size
        if size > limit:
            raise TooLarge(f"the {what} {shown(str(path))} holds {size} bytes, more than the {limit} that any {what} "
                           "needs", size)
        # By its size: a file that grows meanwhile gives no more.
        return read_bounded(opened, path, what, size)


def first_line(path, what, limit, tool):
    """A password or PIN: the file's first line without its line end, LF or CR LF, and without a
    UTF-8 byte order mark, which Windows editors write; read no further than that line can run."""
    with opened_regular(path, what) as opened:
        data = read_bounded(opened, path, what, limit + len("\ufeff\r\n".encode()))
    line = data.removeprefix("\ufeff".encode()).split(b"\n", 1)[0].removesuffix(b"\r")
    if len(line) > limit:
        raise BadInput(f"the first line of the {what} {shown(str(path))} is longer than {limit} bytes, the most that "
                       f"{tool} takes")
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError:
        raise BadInput(f"the first line of the {what} {shown(str(path))} is not UTF-8 text") from None


def shown(text):
    """text with each character that is not printable (a NUL, an escape, a line end) written as
    its code, so that nothing read from an input can act on the terminal or pass for a line."""
    return "".join(character if character.isprintable() else repr(character)[1:-1] for character in text)


def version():
    """The version that project() gives, as the configured release build (or the windows build)
    holds it, or None when there is neither."""
    for build in ("release", "windows"):
        cache = TOP / "build" / build / "CMakeCache.txt"
        if cache.is_file():
            for line in cache.read_text(encoding="utf-8", errors="replace").splitlines():
                if line.startswith("CMAKE_PROJECT_VERSION:"):
                    return line.partition("=")[2]
    return None


class Version(argparse.Action):
    """--version: prints the build's version, which project() gives alone."""

    def __init__(self, **options):
        super().__init__(nargs=0, **options)

    def __call__(self, parser, *_):
        found = version()
        if found is None:
            parser.error("the version is read from a configured build, and there is none here yet: run "
                         "scripts/ship/release first")
        print(f"{parser.prog} {found}")
        sys.exit(0)

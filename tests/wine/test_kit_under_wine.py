"""The end-to-end scenarios under Wine.

The scenario program runs every scenario as a user meets it: it lays out the
game folders, starts the launcher, reads each box off a virtual screen and
answers it, and reads the stand-in player's record. It runs here as a Windows
tester runs it: from the Windows test kit that scripts/ship/windows-test-kit made in
a copy of the sources, unzipped into a folder whose name has a space.

This file adds what only Wine's relay trace of that run shows: the exact
arguments of each MessageBoxW and ShellExecuteExW call, and that the calls
the program took for the launcher's came from the launcher's own image.
"""

import os
import re
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pefile
import pytest

from wine_screen import run_on_screen, run_wine, wine_version

KIT_TOP = "Tumblewick-windows-tests"

# An interface language whose OK is not spelled "OK": Wine takes its language
# from the locale variables, also for a locale that the system has not
# generated, and labels OK 确定 in Chinese.
OTHER_LANGUAGE = {"LC_ALL": "zh_CN.UTF-8"}
# What the language changes: the label of the launcher's OK, in a box of the
# launcher's and of its copy's, and the shell's own dialogs, read but never
# compared with a text of ours.
LANGUAGE_SCENARIOS = ("player absent", "a copy of the launcher in the player's place ends the chain",
                      "player the shell refuses to start", "percent signs in the folder naming a variable")
# What Wine cannot make, so that the launcher's deciding step never runs: a
# link that Wine shows as one (a Unix link to a file shows as a plain file, one
# whose target is gone or that leads to itself is not read at all), a file
# whose attributes a sharing violation keeps back (nor can Windows make that),
# and an ACL that refuses reading attributes (Wine enforces none).
WINE_CANNOT_MAKE = ("player is a symbolic link to the real program", "player is a symbolic link whose target is gone",
                    "player is a symbolic link to itself", "movie held open without sharing",
                    "player whose attributes an ACL denies fails the check and starts nothing")
KIT_ENTRIES = [f"{KIT_TOP}/{name}" for name in ("README.txt", "Tumblewick.exe", "scenarios.exe",
                                                 "stand_in_player.exe")]
LAUNCHER_CAPTIONS = ("Tumblewick Launcher Error", "Launcher Error")
MB_ICONERROR = 0x10


@dataclass
class Run:
    version: str
    exit_code: int
    output: str
    log: Path


@pytest.fixture(scope="session")
def kit():
    """The folder that holds the test kit, as a Windows tester receives it, and the release it was made from."""
    return Path(os.environ["KIT_DIST"])


@pytest.fixture(scope="session")
def scenario_run(kit, scratch, screen):
    """The scenario program, run from the kit unzipped into a folder with a space, on a virtual screen,
    with Wine tracing MessageBoxW and ShellExecuteExW."""
    unzipped = scratch / "unzipped kit"
    with zipfile.ZipFile(kit / f"{KIT_TOP}.zip") as archive:
        archive.extractall(unzipped)
    version = wine_version()
    print(f"Wine release: {version}")
    run_wine(["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
              "/d", "user32.MessageBoxW;shell32.ShellExecuteExW", "/f"], scratch / "reg.log")
    log = scratch / "wine.log"
    exit_code, output = run_on_screen(unzipped / KIT_TOP / "scenarios.exe", screen, scratch / "scenarios.txt", log,
                                      "+relay,+exec")
    return Run(version, exit_code, output, log)


class CutText(str):
    """A traced string that Wine's trace cut short: only its start."""


def decode_trace_string(text):
    """Undoes the escapes of Wine's debug strings."""
    out, i = [], 0
    simple = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "0": "\0"}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
        elif all(d in "0123456789abcdef" for d in text[i + 1:i + 5]) and len(text[i + 1:i + 5]) == 4:
            out.append(chr(int(text[i + 1:i + 5], 16)))
            i += 5
        else:
            out.append(simple[text[i + 1]])
            i += 2
    return "".join(out)


def parse_call(line):
    """Splits 'Call user32.MessageBoxW(owner,ptr L"text",ptr L"caption",style) ret=addr' into its parts."""
    arguments, _, ret = line.partition(") ret=")
    arguments = arguments.split("(", 1)[1]
    owner, rest = arguments.split(",", 1)
    text, rest = split_string(rest)
    caption, rest = split_string(rest.lstrip(","))
    style = int(rest.lstrip(","), 16)
    return int(owner, 16), text, caption, style, int(ret, 16)


def split_string(argument):
    """Reads 'ptr L"..."', or a bare null pointer, from the front of argument; returns (text or None, rest)."""
    pointer, _, rest = argument.partition(" ")
    if "," in pointer or not rest.startswith('L"'):
        return None, argument[argument.index(","):]
    return read_wide(rest)


def read_wide(text):
    """Reads a traced wide string, L"...", from the front of text; returns (the string, rest). A string
    that the trace cut, marked by "..." after its closing quote, comes back as CutText."""
    i = 2
    while text[i] != '"':
        i += 2 if text[i] == "\\" else 1
    string, rest = decode_trace_string(text[2:i]), text[i + 1:]
    if rest.startswith("..."):
        return CutText(string), rest[3:]
    return string, rest


def parse_request(line):
    """The fields of a start request as Wine's shell traces them on receipt."""
    fields, rest = {}, line.split("SHELL_execute ", 1)[1]
    for key in ("mask", "hwnd", "verb", "file", "parm", "dir", "show"):
        rest = rest[rest.index(key + "=") + len(key) + 1:]
        if rest.startswith('L"'):
            fields[key], rest = read_wide(rest)
        else:
            fields[key], _, rest = rest.partition(" ")
    return fields


@dataclass
class Trace:
    launcher_boxes: list  # (owner, text, caption, style) of each box the launcher's image asked for
    other_boxes: list  # the same, of boxes asked for from elsewhere (the shell's own)
    requests: list  # the fields of each start request from a thread of the launcher's


def read_trace(run, image_start, image_end):
    """The calls in the run's trace. A call counts as the launcher's when it returns into the launcher's
    image; the shell's trace of a request counts when it comes from the thread that made it. Fails the
    test, saying why, when the trace holds none of the launcher's calls or has a form this cannot read."""
    trace, launcher_threads = Trace([], [], []), set()
    lines = run.log.read_text(encoding="utf-8", errors="replace").splitlines()
    for line in lines:
        thread = line.split(":", 1)[0]
        try:
            if "Call user32.MessageBoxW(" in line:
                owner, text, caption, style, ret = parse_call(line)
                into_image = image_start <= ret < image_end
                (trace.launcher_boxes if into_image else trace.other_boxes).append((owner, text, caption, style))
            elif "Call shell32.ShellExecuteExW(" in line:
                if image_start <= int(line.rsplit("ret=", 1)[1], 16) < image_end:
                    launcher_threads.add(thread)
            elif ":trace:exec:SHELL_execute mask=" in line and thread in launcher_threads:
                trace.requests.append(parse_request(line))
        except (ValueError, IndexError, KeyError) as error:
            pytest.fail(f"{run.version}'s relay trace has a form this suite cannot read ({error!r}):\n{line}")
    if not trace.launcher_boxes and not trace.requests:
        errors = [line for line in lines if line.startswith(("err:", "wine:")) or ":err:" in line][:20]
        pytest.fail(f"{run.log} holds no relay trace of the launcher's MessageBoxW or ShellExecuteExW: the run "
                    f"of the scenario program ended with exit code {run.exit_code}, and Wine said:\n"
                    + ("\n".join(errors) or "(no error lines)"))
    return trace


@pytest.fixture(scope="session")
def trace(scenario_run, kit, scratch):
    with zipfile.ZipFile(kit / f"{KIT_TOP}.zip") as archive:
        image = pefile.PE(data=archive.read(f"{KIT_TOP}/Tumblewick.exe"), fast_load=True)
    start = image.OPTIONAL_HEADER.ImageBase
    return read_trace(scenario_run, start, start + image.OPTIONAL_HEADER.SizeOfImage)


def test_the_kit_holds_the_release_launcher(kit):
    with zipfile.ZipFile(kit / f"{KIT_TOP}.zip") as archive:
        files = [name for name in archive.namelist() if not name.endswith("/")]
        assert sorted(files) == sorted(KIT_ENTRIES), "the kit's files"
        launcher = archive.read(f"{KIT_TOP}/Tumblewick.exe")
        notes = archive.read(f"{KIT_TOP}/README.txt")
    [release] = kit.glob("Tumblewick-*-win64.zip")
    with zipfile.ZipFile(release) as archive:
        released = archive.read(f"{release.stem}/Tumblewick.exe")
    assert launcher == released, "the kit's Tumblewick.exe is the release's, byte for byte"
    assert b"\n" not in notes.replace(b"\r\n", b""), "README.txt has CR LF line ends for Notepad"


def test_every_scenario_passes_on_the_screen(scenario_run):
    last = scenario_run.output.rstrip("\n").rsplit("\n", 1)[-1]
    untried = sorted(line[len("NOTE  "):].split(": ", 1)[0] for line in scenario_run.output.splitlines()
                     if line.startswith("NOTE  "))
    summary = re.fullmatch(r"\d+ passed, 0 failed(, (\d+) could not be tried here)?", last)
    assert scenario_run.exit_code == 0 and summary, \
        f"the scenario program under {scenario_run.version}: exit code {scenario_run.exit_code}, last line {last!r}"
    assert untried == sorted(WINE_CANNOT_MAKE) and int(summary.group(2) or 0) == len(untried), \
        f"the scenarios whose deciding step cannot run under {scenario_run.version}, each a note, not a pass"


def test_every_box_of_the_launcher_is_an_ownerless_error_box(trace):
    captions = {caption for _, _, caption, _ in trace.launcher_boxes}
    assert captions == set(LAUNCHER_CAPTIONS), "the launcher's boxes in the trace, by caption"
    for owner, text, caption, style in trace.launcher_boxes:
        assert (owner, style) == (0, MB_ICONERROR), f"MessageBoxW {caption!r} {text!r}: owner and style"


def test_the_boxes_told_apart_by_caption_are_those_of_the_launchers_image(trace):
    # The scenario program tells the launcher's boxes from the shell's by their captions.
    for _, text, caption, _ in trace.other_boxes:
        assert caption not in LAUNCHER_CAPTIONS, f"a box from outside the launcher's image: {caption!r} {text!r}"
    assert trace.other_boxes, "the shell's own boxes, which the trace must tell apart"


def test_every_start_request_is_as_the_shell_must_receive_it(trace):
    assert trace.requests, "the launcher's start requests in the trace"
    for request in trace.requests:
        folder = request["dir"]
        joined = folder if folder.endswith("\\") else folder + "\\"
        expected = {"mask": "0x00000040", "hwnd": "0000000000000000", "verb": "open", "file": joined + "flash.exe",
                    "parm": f'"{joined}game.swf"', "dir": folder, "show": "0x00000001"}
        assert request == expected, "ShellExecuteExW's request as Wine's shell receives it"


def test_what_the_language_changes_passes_in_another_language(kit, scratch, screen):
    unzipped = scratch / "kit in another language"
    with zipfile.ZipFile(kit / f"{KIT_TOP}.zip") as archive:
        archive.extractall(unzipped)
    exit_code, output = run_on_screen(unzipped / KIT_TOP / "scenarios.exe", screen, scratch / "language.txt",
                                      scratch / "language.log", arguments=LANGUAGE_SCENARIOS, extra=OTHER_LANGUAGE)
    [label] = [line for line in output.splitlines() if line.startswith("Windows labels OK here ")]
    assert '"OK"' not in label, f"the run in {OTHER_LANGUAGE} is in another language: {label!r}"
    last = output.rstrip("\n").rsplit("\n", 1)[-1]
    assert exit_code == 0 and last == f"{len(LANGUAGE_SCENARIOS)} passed, 0 failed", \
        f"the scenarios that the language changes, in {OTHER_LANGUAGE}: exit code {exit_code}, last line {last!r}"



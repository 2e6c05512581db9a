"""One of the end-to-end scenarios under Wine, or one of the scenario program's own checks: the one
that SCENARIO names, as the scenario program lists it. CTest runs each as a test of its own, and,
with --across, the check across every scenario's trace after them. A plain script rather than a
pytest session, whose start would take twice the CPU of the scenario's own run; it prints each
check's verdict, and its exit code is 1 when one failed.

The scenario program runs it as a user meets it: it lays out the game folder, starts the launcher,
reads each box off a virtual screen and answers it, and reads the stand-in player's record. It runs
from KIT, the screen's own copy of the kit as the build lays it out, in a folder whose name has a
space, and, when LANGUAGE names a locale, in that interface language, whose OK is not spelled OK.

This file adds what only Wine's relay trace of that run shows: the exact arguments of each
MessageBoxW and ShellExecuteExW call, and that the calls the program took for the launcher's came
from the launcher's own image. What the traces of every scenario show together is checked after
them (the test "across"): each run leaves what its trace held in the folder TRACES.
"""

import hashlib
import json
import os
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pefile

from wine_screen import run_on_screen, screen_display, wine_version

SCENARIO = os.environ.get("SCENARIO")
# Wine takes its language from the locale variables, also for a locale that the system has not generated.
LANGUAGE = os.environ.get("LANGUAGE")
TRACES = Path(os.environ["TRACES"])
# What Wine cannot make, so that the launcher's deciding step never runs: a
# link that Wine shows as one (a Unix link to a file shows as a plain file, one
# whose target is gone or that leads to itself is not read at all), a file
# whose attributes a sharing violation keeps back (nor can Windows make that),
# and an ACL that refuses reading attributes (Wine enforces none).
WINE_CANNOT_MAKE = ("player is a symbolic link to the real program", "player is a symbolic link whose target is gone",
                    "player is a symbolic link to itself", "movie held open without sharing",
                    "player whose attributes an ACL denies fails the check and starts nothing")
LAUNCHER_CAPTIONS = ("Tumblewick Launcher Error", "Launcher Error")
MB_ICONERROR = 0x10


@dataclass
class Run:
    version: str
    exit_code: int
    output: str
    log: Path


class Unreadable(Exception):
    """The run's trace cannot be read; the message says why."""


def scenario_run(scratch, screen):
    """The scenario program run on SCENARIO alone, on the virtual screen, with Wine tracing MessageBoxW
    and ShellExecuteExW."""
    version = wine_version()
    print(f"Wine release: {version}")
    if not LANGUAGE:
        trace_summary_path(SCENARIO).unlink(missing_ok=True)
    log = scratch / "wine.log"
    extra = {"LC_ALL": LANGUAGE} if LANGUAGE else {}
    exit_code, output = run_on_screen(Path(os.environ["KIT"]) / "scenarios.exe", screen, scratch / "scenarios.txt", log,
                                      "+relay,+exec", arguments=(SCENARIO,), extra=extra)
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
    test, saying why, when the trace holds no call at all (every run shows a box of the scenario program's
    own first, to see how OK is labelled) or has a form this cannot read."""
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
            raise Unreadable(f"{run.version}'s relay trace has a form this suite cannot read ({error!r}):\n{line}") \
                from None
    if not trace.launcher_boxes and not trace.other_boxes and not trace.requests:
        errors = [line for line in lines if line.startswith(("err:", "wine:")) or ":err:" in line][:20]
        raise Unreadable(f"{run.log} holds no relay trace of MessageBoxW or ShellExecuteExW: the run "
                    f"of the scenario program ended with exit code {run.exit_code}, and Wine said:\n"
                    + ("\n".join(errors) or "(no error lines)"))
    return trace


def trace_summary_path(name):
    return TRACES / (hashlib.sha256(name.encode("utf-8")).hexdigest() + ".json")


def trace_of(scenario_run):
    image = pefile.PE(str(Path(os.environ["KIT"]) / "Tumblewick.exe"), fast_load=True)
    start = image.OPTIONAL_HEADER.ImageBase
    found = read_trace(scenario_run, start, start + image.OPTIONAL_HEADER.SizeOfImage)
    if not LANGUAGE:
        TRACES.mkdir(parents=True, exist_ok=True)
        trace_summary_path(SCENARIO).write_text(json.dumps(
            {"scenario": SCENARIO, "launcher_captions": sorted({caption for _, _, caption, _ in found.launcher_boxes}),
             "other_boxes": len(found.other_boxes), "requests": len(found.requests)}))
    return found


def the_scenario_passes_on_the_screen(scenario_run):
    last = scenario_run.output.rstrip("\n").rsplit("\n", 1)[-1]
    lines = scenario_run.output.splitlines()
    noted = [line for line in lines if line.startswith(f"NOTE  {SCENARIO}: ")]
    if SCENARIO in WINE_CANNOT_MAKE:
        # Its deciding step cannot run here: a note, neither a pass nor a failure.
        assert scenario_run.exit_code == 0 and last == "0 passed, 0 failed, 1 could not be tried here" and noted, \
            f"{SCENARIO!r}, whose deciding step cannot run under {scenario_run.version}: exit code " \
            f"{scenario_run.exit_code}, last line {last!r}, its note {noted}"
    else:
        assert scenario_run.exit_code == 0 and last == "1 passed, 0 failed" and not noted, \
            f"{SCENARIO!r} under {scenario_run.version}: exit code {scenario_run.exit_code}, last line {last!r}"
    if LANGUAGE:
        [label] = [line for line in lines if line.startswith("Windows labels OK here ")]
        assert '"OK"' not in label, f"the run in {LANGUAGE} is in another language: {label!r}"


def every_box_of_the_launcher_is_an_ownerless_error_box(trace):
    for owner, text, caption, style in trace.launcher_boxes:
        assert caption in LAUNCHER_CAPTIONS, f"MessageBoxW {caption!r} {text!r}: one of the launcher's captions"
        assert (owner, style) == (0, MB_ICONERROR), f"MessageBoxW {caption!r} {text!r}: owner and style"


def the_boxes_told_apart_by_caption_are_those_of_the_launchers_image(trace):
    # The scenario program tells the launcher's boxes from the shell's by their captions.
    for _, text, caption, _ in trace.other_boxes:
        assert caption not in LAUNCHER_CAPTIONS, f"a box from outside the launcher's image: {caption!r} {text!r}"


def every_start_request_is_as_the_shell_must_receive_it(trace):
    for request in trace.requests:
        folder = request["dir"]
        joined = folder if folder.endswith("\\") else folder + "\\"
        expected = {"mask": "0x00000040", "hwnd": "0000000000000000", "verb": "open", "file": joined + "flash.exe",
                    "parm": f'"{joined}game.swf"', "dir": folder, "show": "0x00000001"}
        assert request == expected, "ShellExecuteExW's request as Wine's shell receives it"


def across_every_scenario_the_traces_hold_both_captions_the_shells_boxes_and_requests():
    """Run after every scenario: the traces as a whole must hold each of the launcher's captions, boxes of
    the shell's own that the program had to tell apart, and start requests, or the checks above saw
    nothing."""
    names = Path(os.environ["NAMES"]).read_text(encoding="utf-8").splitlines()
    missing = [name for name in names if not trace_summary_path(name).exists()]
    assert not missing, f"no trace of these, which run before this test: {missing}"
    summaries = [json.loads(trace_summary_path(name).read_text()) for name in names]
    captions = {caption for summary in summaries for caption in summary["launcher_captions"]}
    assert captions == set(LAUNCHER_CAPTIONS), "the launcher's boxes in the traces, by caption"
    assert sum(summary["other_boxes"] for summary in summaries), \
        "the boxes of others than the launcher, which the traces must tell apart"
    assert sum(summary["requests"] for summary in summaries), "the launcher's start requests in the traces"


def verdicts(*checks):
    """Runs each check, a function and its arguments, printing its verdict; returns the exit code."""
    failed = 0
    for check, *arguments in checks:
        name = check.__name__.replace("_", " ")
        try:
            check(*arguments)
        except (AssertionError, Unreadable) as error:
            failed += 1
            print(f"FAIL  {name}: {error}")
        else:
            print(f"ok    {name}")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--across"]:
        return verdicts((across_every_scenario_the_traces_hold_both_captions_the_shells_boxes_and_requests,))
    with tempfile.TemporaryDirectory(prefix="tw-wine-", dir="/tmp") as scratch:
        run = scenario_run(Path(scratch), screen_display())
        passed = verdicts((the_scenario_passes_on_the_screen, run))
        try:
            trace = trace_of(run)
        except Unreadable as error:
            print(f"FAIL  the relay trace: {error}")
            return 1
        return verdicts((every_box_of_the_launcher_is_an_ownerless_error_box, trace),
                        (the_boxes_told_apart_by_caption_are_those_of_the_launchers_image, trace),
                        (every_start_request_is_as_the_shell_must_receive_it, trace)) or passed


if __name__ == "__main__":
    sys.exit(main())

"""End-to-end scenarios: the real Tumblewick.exe under Wine, in real folders,
with a stand-in player that records how it was started.

Boxes are read from Wine's relay trace of MessageBoxW, limited to calls made
from the launcher's own image, and the start request from the trace of Wine's
shell on receipt. Without a display Wine returns from each box at once, so a
run never waits for a click. The trace prints only the first 290 or so
characters of a string; a scenario whose box text is longer shows the box on a
virtual screen, where a reader program takes its text and presses OK.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import pefile
import pytest

LAUNCHER = Path(os.environ["TUMBLEWICK_EXE"])
PLAYER = Path(os.environ["STAND_IN_PLAYER"])
BOX_READER = Path(os.environ["BOX_READER"])
OUT_OF_MEMORY = Path(os.environ["OUT_OF_MEMORY"])
WINEPREFIX = os.environ["WINEPREFIX"]

MISSING_CAPTION = "Tumblewick Launcher Error"
LAUNCHER_CAPTION = "Launcher Error"
MB_ICONERROR = 0x10
SW_SHOWNORMAL = 1
STARTF_USESHOWWINDOW = 0x1

# Known difference: Windows reports 193 ERROR_BAD_EXE_FORMAT for a player that
# is no program. Wine's shell first shows its own box ("Bad EXE format"), and
# that box, failing without a display, leaves 1400 ERROR_INVALID_WINDOW_HANDLE
# as the last error, which the launcher then reports as the shell's code.
WINE_CODE_FOR_BAD_EXE = 1400

# Known difference: Wine hands Linux only the low byte of a process's exit
# code, 0x17 of 0xC0000017 STATUS_NO_MEMORY.
STATUS_NO_MEMORY_LOW_BYTE = 0x17

# The Wine releases whose traces this file reads, and whose differences from
# Windows it names.
KNOWN_WINE = re.compile(r"wine-8\.0\b")

_image = pefile.PE(str(LAUNCHER), fast_load=True)
IMAGE_START = _image.OPTIONAL_HEADER.ImageBase
IMAGE_END = IMAGE_START + _image.OPTIONAL_HEADER.SizeOfImage
_image.close()


def missing_text(folder):
    return f"Missing files!\n\nI looked here:\n{folder}\n\nI need 'flash.exe' and 'game.swf' in this folder."


def self_start_text(own_path):
    return (f"This launcher is itself named flash.exe, so it cannot start the player:\n{own_path}\n\n"
            "Rename the launcher, and put the player beside it as flash.exe.")


def too_long_text(cut_path):
    return ("Failed to find the launcher's own folder: its path is longer than 259 characters.\n\n"
            f"{cut_path}\u2026\n\nMove the game to a folder with a shorter path. Error Code: 122")


def expand(text, placeholders):
    for placeholder, value in placeholders.items():
        text = text.replace(placeholder, value)
    return text


def windows_path(path):
    """The path under Wine's Z: drive, which maps the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


@dataclass
class Scenario:
    name: str
    folder: str = "Game"
    launcher_name: str = "Tumblewick.exe"
    player: str = "stand-in"  # stand-in, none, folder, not-a-program, link, dangling-link, launcher-copy
    player_file: str = "flash.exe"  # the player's name on disk
    movie: str = "file"  # file, none, folder, link-to-folder
    how: str = "direct"  # direct, drive-root, start-minimised
    environment: dict = field(default_factory=dict)
    hold_player: bool = False
    exit_code: int = 0
    # (text, caption) of each box. In the text "{folder}" stands for the game folder as Windows
    # names it, "{launcher}" for the launcher's path, and "{launcher_cut}" for its first 259 characters.
    boxes: list = field(default_factory=list)
    # Shows the box on a virtual screen and reads its text there (for texts the trace cuts).
    reads_box_window: bool = False
    # Waits for every process of the run to end, not only the launcher.
    waits_for_all: bool = False
    starts: int = 1
    player_runs: bool = True
    # When set, the folder is named so that the launcher's own path has this length.
    own_path_length: int = 0
    known_difference: str = ""


SCENARIOS = [
    Scenario("both files present"),
    Scenario("player absent", player="none", exit_code=1, boxes=[(missing_text("{folder}"), MISSING_CAPTION)],
             starts=0, player_runs=False),
    Scenario("movie absent", movie="none", exit_code=1, boxes=[(missing_text("{folder}"), MISSING_CAPTION)],
             starts=0, player_runs=False),
    Scenario("both absent: one box", player="none", movie="none", exit_code=1,
             boxes=[(missing_text("{folder}"), MISSING_CAPTION)], starts=0, player_runs=False),
    Scenario("folder with spaces and letters outside ASCII", folder="Spiele Gr\u00f6\u00dfe \u30b2\u30fc\u30e0"),
    Scenario("files missing in a folder outside ASCII", folder="Gr\u00f6\u00dfe \u30b2\u30fc\u30e0", player="none",
             exit_code=1, boxes=[(missing_text("{folder}"), MISSING_CAPTION)], starts=0, player_runs=False),
    Scenario("launcher at the root of a drive", how="drive-root"),
    Scenario("files missing at the root of a drive", how="drive-root", movie="none", exit_code=1,
             boxes=[(missing_text("{folder}"), MISSING_CAPTION)], starts=0, player_runs=False),
    # The shell opens a folder rather than running it; what counts here is
    # that both folders pass the check and the start is asked for.
    Scenario("folders named flash.exe and game.swf", player="folder", movie="folder", player_runs=False),
    Scenario("player the shell refuses to start", player="not-a-program", exit_code=1,
             boxes=[(f"Failed to start flash.exe. Error Code: {WINE_CODE_FOR_BAD_EXE}", LAUNCHER_CAPTION)],
             player_runs=False),
    Scenario("started minimised from another folder with arguments", how="start-minimised"),
    Scenario("launcher renamed", launcher_name="Play Tumblewick.exe"),
    # Names are matched by the file system, which ignores letter case here as on Windows.
    Scenario("player named in other letter case", player_file="FLASH.EXE"),
    Scenario("launcher ends while the player runs", hold_player=True),
    # Wine 8 hands a full buffer back with 260 characters and no null, Windows
    # with 259 and a null; the box shows 259 either way.
    Scenario("own path of 300 characters", own_path_length=300, exit_code=1,
             boxes=[(too_long_text("{launcher_cut}"), LAUNCHER_CAPTION)], reads_box_window=True, starts=0,
             player_runs=False),
    Scenario("own path of 259 characters, the most that fits, is taken whole", own_path_length=259),
    Scenario("own path of 260 characters comes back cut", own_path_length=260, exit_code=1,
             boxes=[(too_long_text("{launcher_cut}"), LAUNCHER_CAPTION)], reads_box_window=True, starts=0,
             player_runs=False),
    Scenario("launcher named flash.exe beside the movie starts nothing", launcher_name="flash.exe", player="none",
             exit_code=1, boxes=[(self_start_text("{launcher}"), LAUNCHER_CAPTION)], starts=0, player_runs=False),
    Scenario("launcher named FLASH.EXE: the name matches in any letter case", launcher_name="FLASH.EXE",
             player="none", exit_code=1, boxes=[(self_start_text("{launcher}"), LAUNCHER_CAPTION)], starts=0,
             player_runs=False),
    # The launcher starts its copy once; the copy, named flash.exe, only shows its box.
    Scenario("a copy of the launcher in the player's place ends the chain", player="launcher-copy",
             boxes=[(self_start_text("{folder}\\flash.exe"), LAUNCHER_CAPTION)], waits_for_all=True,
             player_runs=False),
    # Wine 8 shows a Unix link to a file as a plain file, so these two never
    # reach the step that follows a link (the dangling one is absent to the
    # attribute query itself); the unit tests cover that step as Windows takes it.
    Scenario("player is a link to the real program", player="link"),
    Scenario("player is a link whose target is gone", player="dangling-link", exit_code=1,
             boxes=[(missing_text("{folder}"), MISSING_CAPTION)], starts=0, player_runs=False),
    # A Unix link to a folder does show as a reparse point (0x410), so here the
    # launcher opens the link and follows it for real.
    Scenario("movie is a link to a folder", movie="link-to-folder"),
    Scenario("percent signs in the folder, no such variable", folder="%TW_GAMES%"),
    Scenario("percent signs in the folder naming a variable", folder="%TW_GAMES%",
             environment={"TW_GAMES": "Elsewhere"},
             known_difference="Wine expands %NAME% in the shell's file name, Windows does not: "
                              "Wine looks for the player in Elsewhere and refuses the start"),
]


@pytest.fixture(scope="session")
def scratch():
    version = subprocess.run(["wine", "--version"], capture_output=True, text=True, check=False).stdout.strip()
    if not KNOWN_WINE.match(version):
        pytest.fail(f"Wine is {version or 'missing'}; these scenarios read the traces of Wine 8.0 and name its "
                    "differences from Windows. Check them against this release, then add it to KNOWN_WINE.")
    # Short paths keep most box texts within what Wine's trace prints whole.
    root = Path(tempfile.mkdtemp(prefix="tw-", dir="/tmp"))
    run_wine(["reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
              "/d", "user32.MessageBoxW;shell32.ShellExecuteExW", "/f"], root / "reg.log")
    yield root
    subprocess.run(["wineserver", "-k"], env=wine_environment(), check=False)
    shutil.rmtree(root, ignore_errors=True)


def wine_environment(extra=None, debug="-all"):
    environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(WINEPREFIX=WINEPREFIX, WINEDEBUG=debug)
    environment.update(extra or {})
    return environment


def run_wine(arguments, log, extra=None, debug="-all"):
    # Output goes to a file, not a pipe: the player inherits it and outlives the launcher.
    with open(log, "wb") as output:
        return subprocess.run(["wine", *arguments], stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                              env=wine_environment(extra, debug), timeout=120, check=False).returncode


def folder_for_length(root, launcher_name, length):
    """A folder below root, in parts of at most 100 characters, that makes the launcher's path length long."""
    left = length - len(windows_path(root)) - 2 - len(launcher_name)
    parts = []
    while left > 0:
        part = min(100, left)
        if left - part == 1:  # a part of its own needs a separator and at least one character
            part -= 1
        parts.append("d" * part)
        left -= part + 1
    return "/".join(parts)


def lay_out(scenario, root):
    """Makes the game folder; returns (the folder as Windows names it, the launcher as Windows names it)."""
    name = scenario.folder
    if scenario.own_path_length:
        name = folder_for_length(root, scenario.launcher_name, scenario.own_path_length)
    folder = root / name
    folder.mkdir(parents=True)
    shutil.copy(LAUNCHER, folder / scenario.launcher_name)
    player = folder / scenario.player_file
    if scenario.player == "stand-in":
        shutil.copy(PLAYER, player)
    elif scenario.player == "folder":
        player.mkdir()
    elif scenario.player == "not-a-program":
        player.write_text("this is no program\n")
    elif scenario.player in ("link", "dangling-link"):
        (root / "bin").mkdir()
        if scenario.player == "link":
            shutil.copy(PLAYER, root / "bin" / "player.exe")
        player.symlink_to(root / "bin" / "player.exe")
    elif scenario.player == "launcher-copy":
        shutil.copy(LAUNCHER, player)
    if scenario.movie == "file":
        (folder / "game.swf").write_bytes(b"FWS\x0a")
    elif scenario.movie == "folder":
        (folder / "game.swf").mkdir()
    elif scenario.movie == "link-to-folder":
        (root / "movie").mkdir()
        (folder / "game.swf").symlink_to(root / "movie", target_is_directory=True)

    if scenario.how == "drive-root":
        os.symlink(folder, Path(WINEPREFIX) / "dosdevices" / "t:")
        return "T:\\", "T:\\" + scenario.launcher_name
    windows_folder = windows_path(folder)
    windows_launcher = windows_folder + "\\" + scenario.launcher_name
    assert not scenario.own_path_length or len(windows_launcher) == scenario.own_path_length
    return windows_folder, windows_launcher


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


def traced_calls(log):
    """From a trace: the launcher's own boxes and start requests, in order, and for each box shown from
    elsewhere, how many of the launcher's boxes came before it.

    A call counts as the launcher's when it returns into the launcher's image; the
    shell's trace of a request counts when it comes from the thread that made it.
    Fails the test, saying why, when the trace holds none of the launcher's calls.
    """
    boxes, requests, boxes_before_others, launcher_threads = [], [], [], set()
    launcher_calls = 0
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        thread = line.split(":", 1)[0]
        if "Call user32.MessageBoxW(" in line:
            owner, text, caption, style, ret = parse_call(line)
            if IMAGE_START <= ret < IMAGE_END:
                boxes.append((owner, text, caption, style))
                launcher_calls += 1
            else:
                boxes_before_others.append(len(boxes))
        elif "Call shell32.ShellExecuteExW(" in line:
            if IMAGE_START <= int(line.rsplit("ret=", 1)[1], 16) < IMAGE_END:
                launcher_threads.add(thread)
                launcher_calls += 1
        elif ":trace:exec:SHELL_execute mask=" in line and thread in launcher_threads:
            requests.append(parse_request(line))
    # Every run of the launcher shows a box or asks for a start.
    if launcher_calls == 0:
        pytest.fail(f"{log} holds no relay trace of the launcher's MessageBoxW or ShellExecuteExW: Wine did not "
                    "trace them, so nothing here can be checked (WINEDEBUG=+relay and RelayInclude are needed)")
    return boxes, requests, boxes_before_others


def stop_wine():
    subprocess.run(["wineserver", "-k"], env=wine_environment(), check=False)
    subprocess.run(["wineserver", "-w"], env=wine_environment(), check=False)


@contextmanager
def virtual_screen():
    """An X display of its own, on which Wine shows boxes and waits for them to be answered."""
    ready, announce = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(announce), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                              pass_fds=[announce], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(announce)
    with os.fdopen(ready) as announced:
        number = announced.readline().strip()
    try:
        assert number, "Xvfb did not start"
        yield f":{number}"
    finally:
        server.terminate()
        server.wait(timeout=30)


def run_with_box_read(arguments, log, environment, caption, text_file):
    """Runs the launcher on a virtual screen while the box reader takes the text of its box and presses OK.
    Returns the launcher's exit code."""
    # A server still running from the last run has no display, and boxes there return at once.
    stop_wine()
    with virtual_screen() as display:
        extra = {**environment, "DISPLAY": display}
        with open(log, "wb") as output:
            launcher = subprocess.Popen(["wine", *arguments], stdin=subprocess.DEVNULL, stdout=output,
                                        stderr=output, env=wine_environment(extra, "+relay,+exec"))
            try:
                reader = run_wine([str(BOX_READER), caption, windows_path(text_file)], log.with_suffix(".reader.log"),
                                  extra)
                exit_code = launcher.wait(timeout=120)
            finally:
                launcher.kill()
                # Nor may a later run find this display through a server still running.
                stop_wine()
    assert reader == 0, f"the box reader found no box captioned {caption!r} (exit code {reader})"
    return exit_code


def wait_for(path, seconds):
    deadline = time.monotonic() + seconds
    while not path.exists():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.mark.parametrize("scenario", [
    pytest.param(s, id=s.name, marks=[pytest.mark.xfail(reason=s.known_difference, strict=True)]
                 if s.known_difference else [])
    for s in SCENARIOS
])
def test_launcher(scenario, scratch):
    root = scratch / f"{SCENARIOS.index(scenario):02d}"
    root.mkdir()
    windows_folder, windows_launcher = lay_out(scenario, root)
    record = root / "player.json"
    release = root / "release"
    environment = {"PLAYER_RECORD": windows_path(record), **scenario.environment}
    if scenario.hold_player:
        environment["PLAYER_HOLD"] = windows_path(release)
    if scenario.how == "start-minimised":
        (root / "elsewhere").mkdir()
        arguments = ["start", "/wait", "/min", "/d", windows_path(root / "elsewhere"), windows_launcher,
                     "--windowed", '"C:\\Other\\movie.swf"']
    else:
        arguments = [windows_launcher]
    log = root / "wine.log"
    box_text = root / "box.txt"
    try:
        started = time.monotonic()
        if scenario.reads_box_window:
            exit_code = run_with_box_read(arguments, log, environment, scenario.boxes[0][1], box_text)
        else:
            exit_code = run_wine(arguments, log, environment, debug="+relay,+exec")
        launcher_seconds = time.monotonic() - started
        if scenario.waits_for_all:
            subprocess.run(["wineserver", "-w"], env=wine_environment(), timeout=120, check=False)
    finally:
        if scenario.how == "drive-root":
            os.unlink(Path(WINEPREFIX) / "dosdevices" / "t:")

    boxes, requests, boxes_before_others = traced_calls(log)
    assert exit_code == scenario.exit_code, f"{scenario.name}: exit code"
    for index, (owner, text, caption, style) in enumerate(boxes):
        if isinstance(text, CutText):
            assert scenario.reads_box_window, f"{scenario.name}: Wine's trace cut the box text; read the box window"
            shown = box_text.read_text(encoding="utf-8")
            assert shown.startswith(text), f"{scenario.name}: the box window shows another text than the trace"
            boxes[index] = (owner, shown, caption, style)
    placeholders = {"{folder}": windows_folder, "{launcher}": windows_launcher, "{launcher_cut}": windows_launcher[:259]}
    expected_boxes = [(0, expand(text, placeholders), caption, MB_ICONERROR) for text, caption in scenario.boxes]
    assert boxes == expected_boxes, f"{scenario.name}: MessageBoxW from the launcher"
    assert all(before == 0 for before in boxes_before_others), \
        f"{scenario.name}: the shell's own box comes before the launcher's"
    player = windows_folder.rstrip("\\") + "\\flash.exe"
    movie = windows_folder.rstrip("\\") + "\\game.swf"
    request = {"mask": "0x00000040", "hwnd": "0000000000000000", "verb": "open", "file": player,
               "parm": f'"{movie}"', "dir": windows_folder, "show": "0x00000001"}
    assert requests == [request] * scenario.starts, f"{scenario.name}: ShellExecuteExW requests from the launcher"

    if not scenario.player_runs:
        return
    assert wait_for(record, 30), f"{scenario.name}: the player never wrote its record"
    received = json.loads(record.read_text(encoding="utf-8"))
    assert received["arguments"] == [player, movie], f"{scenario.name}: the player's arguments"
    assert received["command_line"] == f'"{player}" "{movie}"', f"{scenario.name}: the player's command line"
    assert received["current_folder"] == windows_folder, f"{scenario.name}: the player's folder"
    assert received["startup_flags"] & STARTF_USESHOWWINDOW, f"{scenario.name}: show mode passed on"
    assert received["show_window"] == SW_SHOWNORMAL, f"{scenario.name}: show mode"

    if scenario.hold_player:
        done = Path(str(record) + ".done")
        assert not done.exists(), f"{scenario.name}: the launcher ended only after the player"
        assert launcher_seconds < 30, f"{scenario.name}: the launcher waited on the player"
        release.touch()
        assert wait_for(done, 30), f"{scenario.name}: the player did not run on after the launcher"


def test_out_of_memory_ends_the_process_at_once(scratch):
    log = scratch / "out-of-memory.log"
    exit_code = run_wine([str(OUT_OF_MEMORY)], log)
    assert exit_code == STATUS_NO_MEMORY_LOW_BYTE, "the runtime's answer to a failed allocation"

"""The scenario program's own tools under Wine, on a virtual screen of its own, without the kit:
the record of the screen that it saves after a failure; a run that another program's window holds,
on the forge; a launcher whose window stays; where the kit cannot run, one sentence; a log that
cannot be written; a second kit at once; and the launcher's runtime pieces asked for memory that
no heap gives. (Its reading and answering of dialogs is tried in test_fixtures_under_wine.py.)
"""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from wine_screen import (SCREEN_HEIGHT, SCREEN_WIDTH, WINE_RUN, read_bmp, run_on_screen, run_wine, stop_wine,
                         wine_environment)

OUT_OF_MEMORY = Path(os.environ["OUT_OF_MEMORY"])
FIXTURE_CHECK = Path(os.environ["FIXTURE_CHECK"])
FAILURE_RECORD_CHECK = Path(os.environ["FAILURE_RECORD_CHECK"])
SCENARIOS = Path(os.environ["SCENARIOS"])
STAND_IN_PLAYER = Path(os.environ["STAND_IN_PLAYER"])
# Beside the fixture check, which starts it.
FIXTURE_DIALOGS = FIXTURE_CHECK.parent / "fixture_dialogs.exe"

# Known difference: Wine hands Linux only the low byte of a process's exit
# code, 0x17 of 0xC0000017 STATUS_NO_MEMORY.
STATUS_NO_MEMORY_LOW_BYTE = 0x17


def test_a_failure_is_recorded_with_a_picture_of_the_screen_and_its_windows(scratch, screen):
    exit_code, output = run_on_screen(FAILURE_RECORD_CHECK, screen, scratch / "failure-record.txt",
                                      scratch / "failure-record.log")
    assert exit_code == 0, f"the record of the screen was not written: {output}"
    folder = Path(output.strip().splitlines()[-1])
    width, height, pixel = read_bmp(folder / "check screen.bmp")
    assert (width, height) == (SCREEN_WIDTH, SCREEN_HEIGHT), "the picture is of the whole screen"
    # The check's window is magenta, at 100,100 to 300,300; the bare screen around it is not.
    assert pixel(200, 200) == (255, 0, 255) and pixel(50, 50) != (255, 0, 255), "the picture shows the window"
    windows = (folder / "check windows.txt").read_text(encoding="utf-8")
    assert ('"A window on the screen at the failure", class FailureRecordCheck, at 100,100 to 300,300' in windows
            and "failure_record_check.exe" in windows), f"the list of windows names the window:\n{windows}"
    shutil.rmtree(folder)


def test_out_of_memory_ends_the_process_at_once(scratch):
    exit_code = run_wine([str(OUT_OF_MEMORY)], scratch / "out-of-memory.log")
    assert exit_code == STATUS_NO_MEMORY_LOW_BYTE, "the runtime's answer to a failed allocation"


def test_on_the_forge_a_scenario_that_another_programs_window_holds_fails_with_its_record(scratch, screen):
    """The fixture dialogs' "held" part stands in the launcher's place: it waits, held by another program's
    window. On a tester's machine that is a skip; with GITHUB_ACTIONS set, as on the forge, a failure."""
    top = scratch / "scenario program on the forge"
    top.mkdir()
    for program, name in ((SCENARIOS, "scenarios.exe"), (STAND_IN_PLAYER, "stand_in_player.exe"),
                          (FIXTURE_DIALOGS, "Tumblewick.exe")):
        shutil.copyfile(program, top / name)
    exit_code, output = run_on_screen(top / "scenarios.exe", screen, scratch / "forge.txt", scratch / "forge.log",
                                      arguments=("both files present",),
                                      extra={"GITHUB_ACTIONS": "any value", "FIXTURE_PART": "held"})
    lines = output.splitlines()
    assert exit_code == 1 and lines[-1] == "0 passed, 1 failed", \
        f"a held scenario on the forge: exit code {exit_code}, last line {lines[-1]!r}"
    [at] = [i for i, line in enumerate(lines) if line.startswith("FAIL  both files present")]
    why = lines[at + 1].strip()
    assert why.startswith("skipped on the forge's runner, where nothing may be: the program has not ended") and \
        '"Another program\'s window" (class FixtureOtherWindow)' in why, f"why it failed: {why!r}"
    # Scenario 1, recorded while the window that held it stood.
    windows = (top / "scenarios-failures" / "1 windows.txt").read_text(encoding="utf-8")
    assert '"Another program\'s window", class FixtureOtherWindow' in windows, \
        f"the list of windows at the failure names the window that held the run:\n{windows}"
    width, height, _ = read_bmp(top / "scenarios-failures" / "1 screen.bmp")
    assert (width, height) == (SCREEN_WIDTH, SCREEN_HEIGHT), "the picture is of the whole screen"
    # Each line of the log after the seconds since the run began, but the summary, as testers read it.
    logged = (top / "scenarios.log").read_text(encoding="utf-8").splitlines()
    untimed = [line for line in logged[:-1] if not re.match(r" *\d+\.\d{3} s  ", line)]
    assert logged[-1] == "0 passed, 1 failed" and not untimed, f"log lines without their time: {untimed}"


def lay_out_kit(top, without=()):
    """The kit's programs in top, but those named in without."""
    top.mkdir(parents=True)
    for program, name in ((SCENARIOS, "scenarios.exe"), (STAND_IN_PLAYER, "stand_in_player.exe"),
                          (FIXTURE_DIALOGS, "Tumblewick.exe")):
        if name not in without:
            shutil.copyfile(program, top / name)
    return top


# Where the kit cannot run: one sentence that names the cause, no scenario tried, and the summary.
# Each row: the case, the folder the kit is unzipped into below the scratch folder, the file left out,
# the folder for temporary files it is started with (None: the prefix's own), and the start of the sentence.
CANNOT_RUN = [
    ("a file of the kit missing", "kit without its player", ("stand_in_player.exe",), None,
     "The kit's file "),
    ("started from inside the zip, as Explorer unpacks it alone",
     "Temp1_Tumblewick-windows-tests.zip/Tumblewick-windows-tests", (), None,
     "scenarios.exe was started from inside the zip"),
    ("a kit folder too long for the files it writes beside itself", "k" * 100 + "/" + "k" * 100, (), None,
     "The kit's folder "),
    # Q: is none of the prefix's drives.
    ("TEMP on a drive that does not exist", "kit-with-TEMP-nowhere", (), "Q:\\nowhere",
     "The kit could not make its folder for the game folders"),
]


def windows_path(path):
    """The path as Wine's Z: drive names it."""
    return "Z:" + str(path).replace("/", "\\")


@pytest.mark.parametrize("case,folder,without,temp,sentence", CANNOT_RUN, ids=[row[0] for row in CANNOT_RUN])
def test_a_kit_that_cannot_run_here_says_why_in_one_sentence(scratch, screen, case, folder, without, temp, sentence):
    top = lay_out_kit(scratch / "cannot-run" / folder, without)
    program, arguments = top / "scenarios.exe", ("both files present",)
    if temp is not None:
        # Wine takes TEMP from the prefix's registry, not from Linux: cmd sets it for the kit alone, which
        # stops before its first scenario, so it is started without one (no quotes for cmd to keep).
        program, arguments = "cmd", ("/c", f"set TMP={temp}&& set TEMP={temp}&& {windows_path(top / 'scenarios.exe')}")
    exit_code, output = run_on_screen(program, screen, scratch / "cannot-run.txt", scratch / "cannot-run.log",
                                      arguments=arguments)
    lines = output.splitlines()
    tried = [line for line in lines if line.startswith(("PASS  ", "FAIL  ", "SKIP  ", "NOTE  "))]
    said = [line for line in lines if line.startswith(sentence)]
    assert exit_code == 1 and lines[-1] == "0 passed, 1 failed" and not tried and len(said) == 1, \
        f"{case}: exit code {exit_code}, the sentence {said}, lines of scenarios {tried}, last line {lines[-1]!r}"


def test_a_launcher_whose_refusal_is_a_plain_window_that_stays_fails_within_seconds(scratch, screen):
    """A stand-in launcher that shows a plain top-level window, no dialog, which nothing closes: the
    scenario fails within seconds, naming that window with its child windows, not at the run's guard."""
    top = lay_out_kit(scratch / "plain window kit")
    exit_code, output = run_on_screen(top / "scenarios.exe", screen, scratch / "plain.txt", scratch / "plain.log",
                                      arguments=("player absent",), extra={"FIXTURE_PART": "plain-stays"})
    lines = output.splitlines()
    assert exit_code == 1 and lines[-1] == "0 passed, 1 failed", \
        f"a launcher whose window stays: exit code {exit_code}, last line {lines[-1]!r}"
    named = [line for line in lines if "found staying" in line and "(class FixturePlainWindow)" in line
             and "holding: [class Static" in line]
    assert named, "a note names the window that stayed, with its child windows"
    # The log's times: from the first line to the scenario's, far less than the run's guard of five minutes.
    logged = (top / "scenarios.log").read_text(encoding="utf-8").splitlines()
    [failed] = [line for line in logged if "FAIL  player absent" in line]
    assert float(failed.split()[0]) < 120, f"the scenario ended at {failed.split()[0]} s into the run"


def test_a_log_that_cannot_be_written_is_said_last_and_the_old_one_moved_aside(scratch, screen):
    top = lay_out_kit(scratch / "log not written")
    # A folder in the log's place, which no one (root, who runs these tests, included) opens as a file.
    old = top / "scenarios.log"
    old.mkdir()
    (old / "of an earlier run").write_text("kept\n", encoding="utf-8")
    exit_code, output = run_on_screen(top / "scenarios.exe", screen, scratch / "log.txt", scratch / "log.log",
                                      arguments=("both files present",))
    lines = output.splitlines()
    # The fixtures stand in the launcher's place and fail the scenario: the run goes on to its end all the same.
    assert exit_code == 1 and lines[-1] == "0 passed, 1 failed", \
        f"a run whose log could not be written: exit code {exit_code}, last line {lines[-1]!r}"
    said = [i for i, line in enumerate(lines) if line.startswith("Could not write the log ") and "moved to" in line]
    last_scenario = max(i for i, line in enumerate(lines) if line.startswith("FAIL  "))
    assert len(said) == 2 and said[0] < last_scenario < said[1], \
        f"that the log could not be written, in the first lines and again in the last: {said}"
    aside = top / "scenarios (an earlier run).log"
    assert (aside / "of an earlier run").read_text(encoding="utf-8") == "kept\n" and not old.exists(), \
        "what stood in the log's place is moved aside"


# How long the first kit may take to get past its start, and to end once held, on a loaded machine: far
# longer than either takes, and far below the run's guard of five minutes.
FIRST_KIT_SECONDS = 240


def test_a_second_kit_started_while_one_runs_refuses_with_a_sentence(scratch, screen):
    first = lay_out_kit(scratch / "first kit")
    second = lay_out_kit(scratch / "second kit")
    stop_wine()
    output = scratch / "first-kit.txt"
    # The first kit's launcher, the fixtures' "held" part, holds its run for seconds.
    with open(output, "wb") as printed, open(scratch / "first-kit.log", "wb") as trace:
        running = subprocess.Popen([str(WINE_RUN), str(first / "scenarios.exe"), "both files present"],
                                   stdin=subprocess.DEVNULL, stdout=printed, stderr=trace,
                                   env=wine_environment({"DISPLAY": screen, "FIXTURE_PART": "held"}))
    try:
        # Waited for: the first kit's line on the label of OK, which it prints once it holds its mark.
        deadline = time.monotonic() + FIRST_KIT_SECONDS
        while "Windows labels OK here" not in output.read_text(encoding="utf-8", errors="replace"):
            assert running.poll() is None and time.monotonic() < deadline, \
                f"the first kit did not get past its start: {output.read_text(encoding='utf-8', errors='replace')}"
            time.sleep(0.2)
        refused = scratch / "second-kit.txt"
        exit_code = run_wine([str(second / "scenarios.exe"), "both files present"], refused,
                             extra={"DISPLAY": screen})
        lines = refused.read_text(encoding="utf-8", errors="replace").splitlines()
        # Its output file holds Wine's own messages too, if any: only the kit's lines are told.
        refusal = ("Another run of scenarios.exe goes on in this session: let it finish (or close its window), "
                   "then start this one again.")
        assert exit_code == 1 and refusal in lines and not any(line.startswith("Tumblewick.exe scenarios on")
                                                               for line in lines), \
            f"the second kit: exit code {exit_code}, printed {lines}"
        assert not (second / "scenarios.log").exists(), "the second kit writes no log"
        assert running.wait(timeout=FIRST_KIT_SECONDS) is not None
    finally:
        running.kill()
        running.wait()
        stop_wine()

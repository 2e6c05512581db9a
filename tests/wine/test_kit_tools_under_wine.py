"""The scenario program's own tools under Wine, on the fixtures' virtual screen, without the kit:
the record of the screen that it saves after a failure; a run that another program's window holds,
on the forge; and the launcher's runtime pieces asked for memory that no heap gives. (Its reading and
answering of dialogs is tried in test_fixtures_under_wine.py.)
"""

import os
import shutil
from pathlib import Path

from wine_screen import SCREEN_HEIGHT, SCREEN_WIDTH, read_bmp, run_on_screen, run_wine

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

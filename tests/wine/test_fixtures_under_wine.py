"""One of the fixture dialogs under Wine, on a virtual screen: the one that FIXTURE names, as the
fixture check lists it. CTest runs each as a test of its own. The fixture check tries the scenario
program's reading and answering of dialogs on dialogs drawn as Windows draws them.
"""

import os
from pathlib import Path

from wine_screen import run_on_screen, wine_version

FIXTURE_CHECK = Path(os.environ["FIXTURE_CHECK"])
FIXTURE = os.environ["FIXTURE"]


def test_the_fixture_dialog_is_read_and_answered(scratch, screen):
    exit_code, output = run_on_screen(FIXTURE_CHECK, screen, scratch / "fixture.txt", scratch / "fixture.log",
                                      arguments=(FIXTURE,))
    last = output.rstrip("\n").rsplit("\n", 1)[-1]
    assert exit_code == 0 and last == "1 passed, 0 failed", \
        f"the fixture {FIXTURE!r} under {wine_version()}: exit code {exit_code}, last line {last!r}"

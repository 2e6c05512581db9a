"""One of the fixture dialogs under Wine, on a virtual screen: the one that FIXTURE names, as the
fixture check lists it. CTest runs each as a test of its own. The fixture check tries the scenario
program's reading and answering of dialogs on dialogs drawn as Windows draws them. A plain script,
as kit_scenario.py is: its exit code is 1 when the dialog was not read and answered.
"""

import os
import sys
import tempfile
from pathlib import Path

from wine_screen import run_on_screen, screen_display, wine_version

FIXTURE_CHECK = Path(os.environ["FIXTURE_CHECK"])
FIXTURE = os.environ["FIXTURE"]


def main():
    with tempfile.TemporaryDirectory(prefix="tw-wine-", dir="/tmp") as scratch:
        exit_code, output = run_on_screen(FIXTURE_CHECK, screen_display(), Path(scratch) / "fixture.txt",
                                          Path(scratch) / "fixture.log", arguments=(FIXTURE,))
    last = output.rstrip("\n").rsplit("\n", 1)[-1]
    if exit_code == 0 and last == "1 passed, 0 failed":
        return 0
    print(f"FAIL  the fixture {FIXTURE!r} under {wine_version()}: exit code {exit_code}, last line {last!r}")
    return 1


if __name__ == "__main__":
    sys.exit(main())

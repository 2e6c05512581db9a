"""The session's scratch folder and virtual screen, for each test file here."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from wine_screen import SCREEN_HEIGHT, SCREEN_WIDTH, run_wine, stop_wine


@pytest.fixture(scope="session")
def scratch():
    root = Path(tempfile.mkdtemp(prefix="tw-e2e-", dir="/tmp"))
    yield root
    stop_wine()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def screen(scratch):
    """A virtual screen, named as DISPLAY names it."""
    # No window manager runs there. Wine waits 2 s for one to withdraw each
    # window that it hides, such as every box answered, unless it leaves the
    # prefix's windows unmanaged.
    run_wine(["reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f"],
             scratch / "unmanaged.log")
    # Xvfb names its display on the pipe once it is ready for clients.
    ready, announce = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(announce), "-nolisten", "tcp", "-screen", "0",
                               f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24"],
                              pass_fds=[announce], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(announce)
    with os.fdopen(ready) as announced:
        display = announced.readline().strip()
    assert display, "Xvfb did not start"
    yield f":{display}"
    server.terminate()
    server.wait(timeout=60)

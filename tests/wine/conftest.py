"""The scratch folder of each test session here, and the virtual screen of its prefix."""

import shutil
import tempfile
from pathlib import Path

import pytest

from wine_screen import screen_display


@pytest.fixture(scope="session")
def scratch():
    root = Path(tempfile.mkdtemp(prefix="tw-wine-", dir="/tmp"))
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def screen():
    """The virtual screen, named as DISPLAY names it."""
    return screen_display()

"""Running Windows programs under Wine in the test's prefix, on the virtual screen that
virtual_screen.py started for it, and reading the pictures of the screen that the scenario program
saves. The time bounds come from tests/wine/CMakeLists.txt, through the environment."""

import os
import struct
import subprocess
from pathlib import Path

SOURCE = Path(os.environ["SOURCE_DIR"])
WINE_RUN = SOURCE / "scripts" / "internal" / "wine-run"
RUN_SECONDS = int(os.environ["WINE_RUN_SECONDS"])
CALL_SECONDS = int(os.environ["WINE_CALL_SECONDS"])
SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1024


def wine_environment(extra=None, debug="-all"):
    """The environment of a program run in the prefix. Where the prefix has a virtual screen, every
    program runs on it: the first program that the server starts for the prefix gives the server's
    desktop its display, and where it has none, boxes there return at once."""
    environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(WINEDEBUG=debug)
    if "SCREEN" in os.environ:
        environment.update(DISPLAY=screen_display())
    environment.update(extra or {})
    return environment


def run_wine(arguments, log, extra=None, debug="-all"):
    # Output goes to a file, not a pipe: the processes Wine starts inherit it.
    with open(log, "wb") as output:
        return subprocess.run([str(WINE_RUN), *arguments], stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                              env=wine_environment(extra, debug), timeout=CALL_SECONDS, check=False).returncode


def screen_display():
    """The display of the virtual screen that the test's fixture started."""
    return (Path(os.environ["SCREEN"]) / "display").read_text().strip()


def run_on_screen(program, display, output_file, log, debug="-all", arguments=(), extra=None):
    """Runs program under Wine on the virtual screen; returns (exit code, what it printed). Every
    program of the prefix runs on that screen, so a server that a run leaves running has it too;
    the screen's fixture ends the server with the screen."""
    with open(output_file, "wb") as output, open(log, "wb") as trace:
        exit_code = subprocess.run([str(WINE_RUN), str(program), *arguments], stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=trace,
                                   env=wine_environment({"DISPLAY": display, **(extra or {})}, debug),
                                   timeout=RUN_SECONDS, check=False).returncode
    output = output_file.read_text(encoding="utf-8", errors="replace")
    print(output)
    return exit_code, output


def stop_wine():
    """Ends every process of the prefix, and waits until they have ended."""
    subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["wineserver", "-w"], check=False)


def wine_version():
    return subprocess.run(["wine", "--version"], capture_output=True, text=True, check=False).stdout.strip()


def read_bmp(path):
    """(width, height, pixel) of a 24-bit BMP file, pixel(x, y) giving (red, green, blue) from the top left."""
    data = path.read_bytes()
    kind, _, _, _, offset = struct.unpack_from("<2sIHHI", data, 0)
    _, width, height, _, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
    assert (kind, bits, compression) == (b"BM", 24, 0), f"{path}: a 24-bit BMP without compression"
    row = (width * 3 + 3) & ~3

    def pixel(x, y):
        at = offset + (abs(height) - 1 - y if height > 0 else y) * row + 3 * x
        blue, green, red = data[at:at + 3]
        return red, green, blue
    return width, abs(height), pixel

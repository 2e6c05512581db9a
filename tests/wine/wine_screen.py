"""Running Windows programs under Wine in the test prefix, on the virtual screen that conftest.py
starts, and reading the pictures of the screen that the scenario program saves."""

import os
import struct
import subprocess
from pathlib import Path

SOURCE = Path(os.environ["SOURCE_DIR"])
WINE_RUN = SOURCE / "scripts" / "internal" / "wine-run"
WINEPREFIX = os.environ["WINEPREFIX"]
SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1024


def wine_environment(extra=None, debug="-all"):
    environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment.update(WINEPREFIX=WINEPREFIX, WINEDEBUG=debug)
    environment.update(extra or {})
    return environment


def run_wine(arguments, log, extra=None, debug="-all", timeout=120):
    # Output goes to a file, not a pipe: the processes Wine starts inherit it.
    with open(log, "wb") as output:
        return subprocess.run([str(WINE_RUN), *arguments], stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                              env=wine_environment(extra, debug), timeout=timeout, check=False).returncode


def stop_wine():
    """Ends every process of the prefix, so that the next run starts a server that sees its display."""
    subprocess.run(["wineserver", "-k"], env=wine_environment(), check=False)
    subprocess.run(["wineserver", "-w"], env=wine_environment(), check=False)


def run_on_screen(program, display, output_file, log, debug="-all", arguments=(), extra=None):
    """Runs program under Wine on the virtual screen; returns (exit code, what it printed)."""
    # A server still running from an earlier run has no display, and boxes there return at once.
    stop_wine()
    try:
        with open(output_file, "wb") as output, open(log, "wb") as trace:
            exit_code = subprocess.run([str(WINE_RUN), str(program), *arguments], stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=trace,
                                       env=wine_environment({"DISPLAY": display, **(extra or {})}, debug),
                                       timeout=1800, check=False).returncode
    finally:
        # Nor may a later run find this display through a server still running.
        stop_wine()
    output = output_file.read_text(encoding="utf-8", errors="replace")
    print(output)
    return exit_code, output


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

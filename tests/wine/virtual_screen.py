#!/usr/bin/python3
"""The virtual screen that the tests of a Wine prefix share, as a CTest fixture of its own.

start  Starts Xvfb, free of the test that starts it, and writes its display's name into
       FOLDER/display; then a program in the prefix that stays on that display until stop.
stop   Ends every process of the prefix, so that no later run finds this display through a server
       still running, then ends Xvfb.

The prefix is WINEPREFIX's; SCREEN_STOP_SECONDS bounds Xvfb's end.

Usage: virtual_screen.py start|stop FOLDER
"""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path



def end_wine():
    from wine_screen import stop_wine
    stop_wine()


def start(folder):
    from wine_screen import SCREEN_HEIGHT, SCREEN_WIDTH, WINE_RUN
    if (folder / "pid").exists():
        stop(folder)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    # A server of the prefix still running has no display, and boxes there return at once.
    end_wine()
    # Xvfb names its display on the pipe once it is ready for clients. In a session of its own and
    # with none of this program's output, it outlives this program without CTest waiting for it.
    ready, announce = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(announce), "-nolisten", "tcp", "-screen", "0",
                               f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24"],
                              pass_fds=[announce], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(announce)
    with os.fdopen(ready) as announced:
        display = announced.readline().strip()
    if not display:
        print(f"Xvfb did not start: exit code {server.wait()}")
        return 1
    (folder / "pid").write_text(f"{server.pid}\n")
    (folder / "display").write_text(f":{display}\n")
    print(f"virtual screen :{display}, Xvfb process {server.pid}")
    # A windowless program that stays until stop ends it: while it runs, Wine's server and the
    # prefix's own processes (its services, the desktop on this display) run on between the tests'
    # runs, each of which would otherwise start them again, a second of work every time. It is
    # Wine's cmd.exe reading commands from a pipe whose writing end it holds itself, so that none
    # ever comes and no end of input either.
    commands, held_open = os.pipe()
    subprocess.Popen([str(WINE_RUN), "cmd.exe"], env={**os.environ, "DISPLAY": f":{display}", "WINEDEBUG": "-all"},
                     stdin=commands, pass_fds=[held_open], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     start_new_session=True)
    return 0


def stop(folder):
    end_wine()
    try:
        pid = int((folder / "pid").read_text())
    except FileNotFoundError:
        print("no virtual screen to stop")
        return 0
    (folder / "pid").unlink()
    # A pid left by a run that ended otherwise may name another process by now.
    try:
        if Path(f"/proc/{pid}/comm").read_text().strip() != "Xvfb":
            raise ProcessLookupError
        os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError):
        print(f"Xvfb process {pid} had ended already")
        return 0
    # Not this program's child: it has ended once its process is gone.
    bound = int(os.environ["SCREEN_STOP_SECONDS"])
    deadline = time.monotonic() + bound
    while Path(f"/proc/{pid}").exists() and Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z":
        if time.monotonic() > deadline:
            print(f"Xvfb process {pid} did not end within {bound} s of SIGTERM")
            return 1
        time.sleep(0.05)
    print(f"virtual screen stopped, Xvfb process {pid}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print(__doc__)
        sys.exit(0 if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help") else 2)
    sys.exit({"start": start, "stop": stop}[sys.argv[1]](Path(sys.argv[2])))

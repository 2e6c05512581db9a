"""Child processes that end with the run that started them: each in a session of its own,
without a terminal, so that nothing can ask for a PIN there; ended, with every process it
started, when the run stops, times out or dies, however it dies."""

import os
import signal
import subprocess

STOPPING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
# How long a child has, once asked to stop, to remove what it made before it is killed.
GRACE = 10


class Interrupted(BaseException):
    """A signal asked to stop; raised where the run is, so that what it started is ended."""


def stop(number, _frame):
    raise Interrupted(number)


def stop_on_signals():
    for number in STOPPING:
        signal.signal(number, stop)
    # A reader that stops reading (head, grep -q) ends the run as it ends any other tool, rather
    # than with a traceback and the exit code of a verdict.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def end_group(group, number):
    try:
        os.killpg(group, number)
    except ProcessLookupError:
        pass  # every process in it has ended already


def watch_group(reading):
    """Runs in a process of the child's group, forked before the child starts its program: waits
    until the run that started the child has ended, which closes the pipe's other end even when
    it is killed, then kills the group, so that nothing the child started (a build's compilers)
    outlives the run. It holds nothing else open, so that no reader waits for it."""
    try:
        for number in STOPPING:
            signal.signal(number, signal.SIG_IGN)
        os.closerange(0, reading)
        os.closerange(reading + 1, os.sysconf("SC_OPEN_MAX"))
        while os.read(reading, 1):
            pass
        os.killpg(0, signal.SIGKILL)
    finally:
        os._exit(0)


def run(arguments, input=None, timeout=None, env=None, cwd=None, output=None):
    """Runs a program and returns its CompletedProcess; its output is captured, or written to the
    open file output."""
    streams = {"stdout": output, "stderr": output} if output else {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    reading, writing = os.pipe()

    def watched():
        if os.fork() == 0:
            watch_group(reading)

    try:
        with subprocess.Popen(arguments, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL, text=True,
                              env=env, cwd=cwd, start_new_session=True, preexec_fn=watched, **streams) as child:
            os.close(reading)
            reading = None
            try:
                stdout, stderr = child.communicate(input, timeout=timeout)
            except BaseException:
                # Asked first, so that a child that cleans up after itself can; then killed, with
                # whatever it started. A second signal waits until that is done.
                held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
                try:
                    end_group(child.pid, signal.SIGTERM)
                    try:
                        child.wait(GRACE)
                    except subprocess.TimeoutExpired:
                        pass
                    end_group(child.pid, signal.SIGKILL)
                    child.wait()
                finally:
                    signal.pthread_sigmask(signal.SIG_SETMASK, held)
                raise
    finally:
        for end in (reading, writing):
            if end is not None:
                os.close(end)
    return subprocess.CompletedProcess(arguments, child.returncode, stdout, stderr)

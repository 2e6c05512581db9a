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


def watched(arguments, reading):
    """The command line that runs arguments under a shell that first leaves a watcher in the
    child's process group: it waits until the run that started the child has ended, which closes
    the pipe's other end even when it is killed, then kills the group, so that nothing the child
    started (a build's compilers) outlives the run. It holds nothing else open, so that no reader
    waits for it, and outlasts the stop signals that the run sends the group. A shell rather than
    a fork of this process: Python code run in a fork of it takes ten times as long as starting a
    program does, and every child has a watcher."""
    watcher = f'(trap "" INT TERM HUP; read -r _ </dev/fd/{reading}; kill -s KILL 0) </dev/null >/dev/null 2>&1 &'
    return ["/bin/sh", "-c", f'{watcher} exec "$0" "$@"', *arguments]


def run(arguments, input=None, timeout=None, env=None, cwd=None, output=None):
    """Runs a program and returns its CompletedProcess; its output is captured, or written to the
    open file output."""
    streams = {"stdout": output, "stderr": output} if output else {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    reading, writing = os.pipe()
    try:
        with subprocess.Popen(watched(arguments, reading), stdin=subprocess.PIPE if input is not None else
                              subprocess.DEVNULL, text=True, env=env, cwd=cwd, start_new_session=True,
                              pass_fds=(reading,), **streams) as child:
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

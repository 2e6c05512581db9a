"""Child processes that end with the run that started them: each in a session of its own,
without a terminal, so that nothing can ask for a PIN there; ended, with every process it
started, when the run stops, times out or dies."""

import ctypes
import os
import signal
import subprocess

STOPPING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)
# How long a child has, once asked to stop, to remove what it made before it is killed.
GRACE = 10


class Interrupted(BaseException):
    """A signal asked to stop; raised where the run is, so that what it started is ended."""


def stop(number, _frame):
    raise Interrupted(number)


def stop_on_signals():
    for number in STOPPING:
        signal.signal(number, stop)


def die_with_this_process():
    # A child that outlives a killed run would go on writing into a folder that is gone.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def end_group(group, number):
    try:
        os.killpg(group, number)
    except ProcessLookupError:
        pass  # every process in it has ended already


def run(arguments, input=None, timeout=None, env=None, cwd=None, output=None):
    """Runs a program and returns its CompletedProcess; its output is captured, or written to the
    open file output."""
    streams = {"stdout": output, "stderr": output} if output else {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    with subprocess.Popen(arguments, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL, text=True,
                          env=env, cwd=cwd, start_new_session=True, preexec_fn=die_with_this_process,
                          **streams) as child:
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
    return subprocess.CompletedProcess(arguments, child.returncode, stdout, stderr)

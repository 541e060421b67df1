"""A process that forks while one of its threads is inside libmorvel.

multiprocessing forks on Linux by default, and ctypes drops the interpreter
lock around each foreign call, so a thread may be inside the library (and
hold its locks) at the moment of a fork. The child has only the forking
thread: it must still be able to call the library. Nor may a fork wait on
a log line that another thread is writing to a full pipe.
"""

import os
import subprocess
import sys
import tempfile
import unittest

from tests.support import LIBRARY, SMALL_B64
from tests.test_frame import PYTHON_DIR

# A thread encrypts and decrypts numbers and fails on an unknown operator
# and on a bad base64url text, in a loop, while the main thread forks.
# Each child encrypts and decrypts a number and fails once (reading the
# message back), then ends with os._exit: 0 when all was right. A child
# still running after CHILD_SECONDS is killed (its own alarm, then the
# parent's deadline) and counted as hung. The parent writes the children's
# outcomes to its error output and exits 0 when all of them ended well.
FORKING = r"""
import os, signal, sys, threading, time
import morvel

FORKS, CHILD_SECONDS = 10, 30
UNKNOWN = "00000000-0000-4000-8000-000000000000"

lib = morvel.Library(sys.argv[1])
op = lib.new_operator(sys.argv[2])
for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
    lib.op(name, op)

def fails(call, message):
    try:
        call()
    except morvel.MorvelError as e:
        return e.message == message and lib.last_error() == message
    return False

stop = False
rounds, wrong = [0], []

def work():
    v = 0
    while not stop:
        v += 1
        if lib.decrypt_number(op, lib.encrypt_number(op, v)) != v:
            wrong.append(f"round {v}")
        if not fails(lambda: lib.op("GenKeyPair", UNKNOWN), f"CkksOperator with id {UNKNOWN} does not exist"):
            wrong.append("unknown operator")
        if not fails(lambda: lib.decode_base64url("AAAA!"), "illegal base64 data at input byte 4"):
            wrong.append("bad text")
        rounds[0] += 1

def child(k):
    signal.alarm(CHILD_SECONDS)
    ok = False
    try:
        ok = (lib.decrypt_number(op, lib.encrypt_number(op, -k)) == -k and
              fails(lambda: lib.decode_base64url("AAAAAAAA!"), "illegal base64 data at input byte 8"))
    finally:
        os._exit(0 if ok else 1)

thread = threading.Thread(target=work)
thread.start()
while rounds[0] < 1:
    time.sleep(0.001)
children = []
for k in range(FORKS):
    time.sleep(0.003)
    pid = os.fork()
    if pid == 0:
        child(k)
    children.append(pid)
stop = True
thread.join()

outcomes = {"ok": 0, "hung": 0, "failed": 0}
deadline = time.monotonic() + CHILD_SECONDS + 10
for pid in children:
    while True:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got != 0 or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if got == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        outcomes["hung"] += 1
        continue
    code = os.waitstatus_to_exitcode(status)
    outcomes["ok" if code == 0 else "hung" if code == -signal.SIGALRM else "failed"] += 1
print(f"children: {outcomes}; thread: {rounds[0]} rounds, wrong {wrong[:3]}", file=sys.stderr, flush=True)
sys.exit(0 if outcomes["ok"] == FORKS and not wrong else 1)
"""

# Standard output is a pipe that a thread of this process drains, as
# notebook kernels and output-capturing tools set it up, and it is full: a
# thread's failure (sys.argv[2]: "base64url", an export without the export
# lock, or "operator", one under it) blocks in writing its log line. The
# drainer starts reading 0.2 s later, but os.fork holds the interpreter lock
# until the fork is done: a fork that waited for that write would wait for
# good. The child, forked while the line is blocked, fails twice (a log
# line each) and ends with os._exit: 0 when both messages came back. The
# parent writes what it found to its error output and exits 0 when all was
# right; each line, the child's too, must reach the drainer whole.
FULL_PIPE = r"""
import collections, os, signal, sys, threading, time
import morvel

UNKNOWN = "00000000-0000-4000-8000-000000000000"
lib = morvel.Library(sys.argv[1])
fail, message = {
    "base64url": (lambda: lib.decode_base64url("AAAA!"), "illegal base64 data at input byte 4"),
    "operator": (lambda: lib.op("GenKeyPair", UNKNOWN), f"CkksOperator with id {UNKNOWN} does not exist"),
}[sys.argv[2]]
CHILD_MESSAGE = "illegal base64 data at input byte 8"

def fails(call, want):
    try:
        call()
    except morvel.MorvelError as e:
        return e.message == want and lib.last_error() == want
    return False

# Standard output becomes the pipe, filled to the brim with line breaks.
r, w = os.pipe()
saved = os.dup(1)
os.dup2(w, 1)
os.close(w)
os.set_blocking(1, False)
for size in (4096, 1):
    try:
        while True:
            os.write(1, b"\n" * size)
    except BlockingIOError:
        pass
os.set_blocking(1, True)

# Whether the thread is waiting in a write to a pipe; None where the system
# does not tell.
def writing(tid):
    try:
        with open(f"/proc/self/task/{tid}/wchan") as f:
            where = f.read()
    except OSError:
        return None
    return None if where in ("", "0") else "pipe_write" in where

found = []
thread = threading.Thread(target=lambda: found.append(fails(fail, message)))
thread.start()
deadline = time.monotonic() + 10
while not (blocked := writing(thread.native_id)) and time.monotonic() < deadline:
    if blocked is None:
        time.sleep(0.2)
        blocked = thread.is_alive()
        break
    time.sleep(0.01)

drained = bytearray()
def drain():
    time.sleep(0.2)
    while chunk := os.read(r, 65536):
        drained.extend(chunk)
drainer = threading.Thread(target=drain)
drainer.start()

pid = os.fork()
if pid == 0:
    signal.alarm(10)
    ok = False
    try:
        ok = fails(fail, message) and fails(lambda: lib.decode_base64url("AAAAAAAA!"), CHILD_MESSAGE)
    finally:
        os._exit(0 if ok else 1)

deadline = time.monotonic() + 20
while (got := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if got[0] == 0:
    os.kill(pid, signal.SIGKILL)
    got = os.waitpid(pid, 0)
child = os.waitstatus_to_exitcode(got[1])
thread.join(10)
os.dup2(saved, 1)  # the pipe's last writer here: the drainer reads to its end
drainer.join(10)
lines = collections.Counter(line for line in drained.decode().split("\n") if line)
want = collections.Counter({f"[VarnexMorvel] Error: {message}": 2, f"[VarnexMorvel] Error: {CHILD_MESSAGE}": 1})
print(f"line blocked at the fork: {blocked}; child: {'ok' if child == 0 else 'hung' if child == -signal.SIGALRM else child}; "
      f"thread: {found}; log: {dict(lines)}", file=sys.stderr, flush=True)
sys.exit(0 if blocked and child == 0 and found == [True] and lines == want else 1)
"""


def run_script(script, *args, timeout):
    """Runs script in a new interpreter with args; its exit status ("... killed
    after N s" when it did not end in time) and its error output."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        run = subprocess.Popen([sys.executable, "-c", script, *args], stdout=out, stderr=err,
                               env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
        try:
            status = run.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            run.kill()
            status = f"{run.wait()}, killed after {timeout} s"
        err.seek(0)
        return status, err.read()


@unittest.skipUnless(hasattr(os, "fork"), "needs os.fork")
class ForkTest(unittest.TestCase):
    def test_children_forked_while_a_thread_is_inside_the_library_can_call_it(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        # The library logs each failure on standard output: a file, not a
        # pipe, so nothing waits for a reader.
        status, report = run_script(FORKING, LIBRARY, SMALL_B64, timeout=120)
        self.assertEqual(status, 0, report[-3000:])

    def test_a_fork_never_waits_on_a_log_line_and_the_child_logs(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        for kind in ("base64url", "operator"):
            with self.subTest(kind):
                status, report = run_script(FULL_PIPE, LIBRARY, kind, timeout=40)
                self.assertEqual(status, 0, report[-3000:])


if __name__ == "__main__":
    unittest.main()

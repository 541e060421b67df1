"""A process that forks while one of its threads is inside libmorvel.

multiprocessing forks on Linux by default, and ctypes drops the interpreter
lock around each foreign call, so a thread may be inside the library (and
hold its locks) at the moment of a fork. The child has only the forking
thread: it must still be able to call the library.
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


@unittest.skipUnless(hasattr(os, "fork"), "needs os.fork")
class ForkTest(unittest.TestCase):
    def test_children_forked_while_a_thread_is_inside_the_library_can_call_it(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        # The library logs each failure on standard output: a file, not a
        # pipe, so nothing waits for a reader.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            run = subprocess.Popen([sys.executable, "-c", FORKING, LIBRARY, SMALL_B64], stdout=out, stderr=err,
                                   env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
            try:
                status = run.wait(timeout=120)
            except subprocess.TimeoutExpired:
                run.kill()
                status = f"{run.wait()}, killed after 120 s"
            err.seek(0)
            report = err.read()
        self.assertEqual(status, 0, report[-3000:])


if __name__ == "__main__":
    unittest.main()

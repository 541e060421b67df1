"""Worker threads of libmorvel that run out of memory, in a Python host.

The interpreter does not link the C++ runtime: it comes with the library,
so a thread's exception state lives in thread-local storage that the C
library makes on the thread's first throw. Made only then, with no memory
left, it would end the whole host with exit status 127 ("cannot allocate
memory for thread-local data"). Every worker must instead fail with an
error, which the export returns as "out of memory".
"""

import json
import os
import subprocess
import sys
import unittest

from tests.support import LIBRARY
from tests.test_frame import PYTHON_DIR

# A fresh interpreter (whose address space is not that of a grown heap)
# forks a child for each limit of the grid. The child keeps to two
# processors (as CI has: the worker count follows them), caps its address
# space at what it maps plus extra bytes, checks that an allocation beyond
# the cap is refused, and denoises a survival table of 100,000 rows: over
# 1 MB and 65,536 values, so both the reader and the writer of the CSV text
# run worker threads. It reports "ok" (the result of a first child without
# a limit: the same on every call), "another result", the library's last
# error, or "no limit" through a pipe and ends with os._exit(0). The first
# child runs the call too, so that the parent's heap does not keep the free
# memory of its threads. The parent prints [extra, exit status (minus the
# signal that ended the child), report] for each child as JSON.
GRID = r"""
import ctypes, json, os, resource, signal, sys
import morvel

lib = morvel.Library(sys.argv[1])
ROWS, STEP, STEPS = 100_000, 1 << 20, 16
csv = ("n0,d0,n1,d1\n" + "\n".join("100,10,80,20" for _ in range(ROWS))).encode()
libc = ctypes.CDLL(None)
want = None


def mapped():
    # Free heap space goes back first, so that the cap leaves about extra.
    if hasattr(libc, "malloc_trim"):
        libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGESIZE")


def child(extra, w):
    signal.alarm(60)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the log lines
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    if extra is None:
        os.write(w, lib.call("PostProcessSurvivalDP", csv).encode())
        os._exit(0)
    cap = mapped() + extra
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    try:
        bytearray(extra + (64 << 20))
        report = "no limit"
    except MemoryError:
        try:
            # A worker whose rows were skipped must not pass for a success.
            report = "ok" if lib.call("PostProcessSurvivalDP", csv) == want else "another result"
        except morvel.MorvelError as e:
            report = e.message
    os.write(w, report.encode())
    os._exit(0)


def in_child(extra):
    r, w = os.pipe()
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            child(extra, w)
        finally:
            os._exit(2)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        report = f.read().decode(errors="replace")
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), report


status, want = in_child(None)
assert status == 0 and want, (status, want[:200])
# The grid, then two limits where the call has room to succeed here (about
# 110 MiB: the worker's malloc arena reserves 64 MiB), so that a success is
# compared too.
outcomes = []
for extra in [k * STEP for k in range(STEPS + 1)] + [128 << 20, 160 << 20]:
    status, report = in_child(extra)
    outcomes.append([extra, status, report])
print(json.dumps(outcomes))
"""


@unittest.skipUnless(sys.platform.startswith("linux"), "needs fork, RLIMIT_AS and /proc/self/statm")
class WorkersOutOfMemoryTest(unittest.TestCase):
    def test_workers_out_of_memory_fail_with_an_error(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("one processor: the exports start no worker threads")
        run = subprocess.run([sys.executable, "-c", GRID, LIBRARY], capture_output=True, timeout=300,
                             env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
        self.assertEqual(run.returncode, 0, run.stderr[-3000:].decode(errors="replace"))
        outcomes = json.loads(run.stdout)
        if any(report == "no limit" for _, _, report in outcomes):
            self.skipTest("an address-space limit does not hold here")
        for extra, status, report in outcomes:
            with self.subTest(extra=extra):
                # 127: the C library's end of a thread without its thread-local data.
                self.assertEqual(status, 0, report)
                # "another result": a success with rows lost.
                self.assertTrue(report == "ok" or report.startswith("out of memory"), report)
        # The grid reaches the workers' failure.
        self.assertTrue(any(report.startswith("out of memory") for _, _, report in outcomes), outcomes)

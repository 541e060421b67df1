"""Calls still running inside libmorvel while the process exits.

ctypes drops the interpreter lock around each foreign call, so daemon
threads go on inside the library while the process ends: while the main
thread finalises the interpreter and the C runtime then runs its exit
handlers (each thread finishes the call it is in, and those waiting for the
export lock go in one after another), or, when the host calls exit() from C,
for as long as the exit handlers run. Whatever such a call touches (the
operators, the library's tables and constants) must still be there.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.support import LIBRARY, SMALL_B64
from tests.test_frame import PYTHON_DIR

# Daemon threads call the library in loops: two turn a small table into a
# cipher table and back, two multiply, add and decrypt numbers. A C exit
# handler registered before the library is loaded runs after every handler
# the library registers (they run in the reverse order of registration): it
# holds the process for a second, as a host's slow exit handler or flush
# would, while the threads are still inside the library or go on calling.
#
# "interpreter exit": the main thread returns; the calls in flight and those
# queued for the export lock run on while the process exits. "exit()": the
# main thread calls the C library's exit(), and the threads go on calling
# throughout. The second always shows a fault; the first, where a call
# outlasts the interpreter's finalisation (always in the sanitizer build,
# whose calls are slow).
EXITING = r"""
import ctypes, os, sys, threading, time
import morvel

# A sanitizer runtime preloaded into this process stays out of the programs
# it starts: its symbolizer, with the runtime in it, may hang as it exits.
os.environ.pop("LD_PRELOAD", None)

libc = ctypes.CDLL(None)
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
# At exit the C runtime calls usleep(1000000).
if libc.__cxa_atexit(ctypes.cast(libc.usleep, ctypes.c_void_p), 1000000, None) != 0:
    sys.exit("cannot register the exit handler")

lib = morvel.Library(sys.argv[1])
op = lib.new_operator(sys.argv[2])
for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
    lib.op(name, op)
csv = "a,b\n" + "\n".join(f"{i},{i / 4}" for i in range(8))
two, three = lib.encrypt_number(op, 2), lib.encrypt_number(op, 3)
rounds = [0] * 4


def tables(k):
    while True:
        text = lib.decrypt_cipher_table(op, lib.encrypt_float_matrix(op, csv))
        assert text.count("\n") == 7, text
        rounds[k] += 1


def numbers(k):
    while True:
        assert lib.decrypt_number(op, lib.add(op, lib.multiply(op, two, three), two)) == 8
        rounds[k] += 1


for k, work in enumerate([tables, tables, numbers, numbers]):
    threading.Thread(target=work, args=(k,), daemon=True).start()
while min(rounds) < 1:
    time.sleep(0.005)
print("ok", flush=True)
if sys.argv[3] == "exit()":
    libc.exit(0)
"""


def read(f):
    f.seek(0)
    return f.read()


@unittest.skipUnless(sys.platform.startswith("linux"), "registers an exit handler with glibc")
class ExitTest(unittest.TestCase):
    def test_calls_in_daemon_threads_while_the_process_exits(self):
        if not LIBRARY:
            self.skipTest("MORVEL_LIBRARY is not set")
        cases = ("interpreter exit", "exit()")
        # Outputs in files, not pipes: nothing a process leaves behind (a
        # sanitizer's symbolizer) can hold the test up.
        with tempfile.TemporaryFile("w+") as o1, tempfile.TemporaryFile("w+") as e1, \
                tempfile.TemporaryFile("w+") as o2, tempfile.TemporaryFile("w+") as e2:
            outputs = dict(zip(cases, [(o1, e1), (o2, e2)]))
            runs = {case: subprocess.Popen([sys.executable, "-c", EXITING, LIBRARY, SMALL_B64, case], stdout=out,
                                           stderr=err, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
                    for case, (out, err) in outputs.items()}
            for case, run in runs.items():
                try:
                    status = run.wait(timeout=120)
                except subprocess.TimeoutExpired:  # a call stuck on what the exit tore down
                    run.kill()
                    status = f"{run.wait()}, killed after 120 s"
                out, err = (read(f) for f in outputs[case])
                with self.subTest(case=case):
                    # The signs: a sanitizer's report (cut short when the
                    # process ends first), a failing call's log line on the
                    # output, its exception on the error output, a signal.
                    if (status, out, err) != (0, "ok\n", ""):
                        self.fail(f"exit status {status}, output {out!r}, error output:\n{err[:6000]}")

    def test_the_library_registers_no_exit_handler(self):
        # A static object with a destructor, anywhere in the library, is
        # destroyed by a handler that the library registers through
        # __cxa_atexit, whether or not the calls above reach it. A
        # thread_local one (__cxa_thread_atexit) is destroyed before the exit
        # handlers and before a thread's key destructors, which may still
        # call the library: per-thread objects are held in utils::PerThread.
        nm = shutil.which("nm")
        if not LIBRARY or nm is None:
            self.skipTest("needs MORVEL_LIBRARY and nm")
        symbols = subprocess.run([nm, "-D", "--undefined-only", LIBRARY], capture_output=True, text=True,
                                 check=True).stdout.split()
        registering = ("__cxa_atexit", "atexit", "__cxa_thread_atexit", "__cxa_thread_atexit_impl")
        self.assertEqual([s for s in symbols if s.split("@")[0] in registering], [],
                         "a static or thread_local object with a destructor: its function calls the symbol "
                         "(objdump -d)")


if __name__ == "__main__":
    unittest.main()

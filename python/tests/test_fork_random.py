"""A forked child draws randomness of its own.

The library's random streams live in its operators from one call to the
next. A child made by fork starts with a copy of them; unless it keys them
anew, its next draws repeat its parent's: the same secret key, the same
ciphertexts, and two encryptions whose second polynomials cancel, so that
anyone holding both reads the difference of the two numbers under a key
of their own.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from tests.support import LIBRARY, SMALL_B64
from tests.test_frame import PYTHON_DIR

# Runs every case and writes their findings as JSON to the file argv[3].
# A child that does not end within CHILD_SECONDS is ended by its alarm; the
# pool's results are awaited as long. The library logs the failed decryption
# of the attack on standard output, so the findings go to a file.
SCENARIOS = r"""
import json, multiprocessing, os, signal, sys
import morvel

CHILD_SECONDS = 60
lib = morvel.Library(sys.argv[1])
params = sys.argv[2]

def ready():
    i = lib.new_operator(params)
    for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
        lib.op(name, i)
    return i

def forked(work):
    # work(in_child) in this process and in a child forked from it: the
    # bytes each returned, (parent's, child's).
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(CHILD_SECONDS)
            os.close(r)
            data = work(True)
            with os.fdopen(w, "wb") as f:
                f.write(data)
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    mine = work(False)
    with os.fdopen(r, "rb") as f:
        theirs = f.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"child ended with {os.waitstatus_to_exitcode(status)}")
    return mine, theirs

found = {}

# A key pair drawn on both sides from an operator made before the fork.
op = lib.new_operator(params)
def key_pair(in_child):
    lib.op("GenKeyPair", op)
    return lib.op("GetSecretKeyB64", op).encode()
mine, theirs = forked(key_pair)
found["secret keys equal"] = mine == theirs

# 42 on both sides with an operator keyed and instantiated before the fork;
# the parent decrypts both.
op = ready()
mine, theirs = forked(lambda in_child: lib.encrypt_number(op, 42))
found["ciphertexts of 42 equal"] = mine == theirs
found["42 decrypted"] = [lib.decrypt_number(op, mine), lib.decrypt_number(op, theirs)]

# 1,000,000 in the parent, 1,234,567 in the child; another operator's key
# reads the difference of the two ciphertexts when their second polynomials
# are the same.
mine, theirs = forked(lambda in_child: lib.encrypt_number(op, 1234567 if in_child else 1000000))
found["attack values"] = [lib.decrypt_number(op, mine), lib.decrypt_number(op, theirs)]
other = ready()
def difference(a, b):
    d = lib.add(other, lib.polynomial_evaluation(other, "0,1", a), lib.polynomial_evaluation(other, "0,-1", b))
    try:
        return lib.decrypt_number(other, d)
    except morvel.MorvelError as e:
        return e.message
found["difference under another key"] = difference(mine, theirs)
# The control: a ciphertext less itself, whose second polynomials cancel.
found["zero under another key"] = difference(mine, mine)

# A pool of 4 forked workers, 8 encryptions of 42 spread over them.
def encrypt_42(k):
    return lib.encrypt_number(op, 42)
with multiprocessing.get_context("fork").Pool(4) as pool:
    cts = pool.map_async(encrypt_42, range(8), chunksize=1).get(timeout=CHILD_SECONDS)
found["pool distinct"] = len(set(cts))
found["pool decrypted"] = [lib.decrypt_number(op, ct) for ct in cts]

with open(sys.argv[3], "w") as f:
    json.dump(found, f)
"""


@unittest.skipUnless(hasattr(os, "fork"), "needs os.fork")
class ForkRandomnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not LIBRARY:
            raise unittest.SkipTest("MORVEL_LIBRARY is not set")
        with tempfile.TemporaryDirectory() as d:
            report = os.path.join(d, "found.json")
            run = subprocess.run([sys.executable, "-c", SCENARIOS, LIBRARY, SMALL_B64, report],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=180,
                                 env=dict(os.environ, PYTHONPATH=PYTHON_DIR), text=True)
            if run.returncode != 0 or not os.path.exists(report):
                raise AssertionError(f"scenarios ended with {run.returncode}: {run.stderr[-3000:]}")
            with open(report) as f:
                cls.found = json.load(f)

    def test_parent_and_child_draw_different_secret_keys(self):
        self.assertFalse(self.found["secret keys equal"])

    def test_parent_and_child_encrypt_differently_and_both_decrypt(self):
        self.assertFalse(self.found["ciphertexts of 42 equal"])
        self.assertEqual(self.found["42 decrypted"], [42, 42])

    def test_two_encryptions_do_not_give_their_difference_away(self):
        self.assertEqual(self.found["attack values"], [1000000, 1234567])
        self.assertEqual(self.found["zero under another key"], 0)
        self.assertNotEqual(self.found["difference under another key"], -234567)

    def test_pool_workers_encrypt_differently(self):
        self.assertEqual(self.found["pool distinct"], 8)
        self.assertEqual(self.found["pool decrypted"], [42] * 8)


if __name__ == "__main__":
    unittest.main()

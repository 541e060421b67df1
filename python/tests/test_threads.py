"""Threads calling libmorvel through the client at once.

ctypes drops the interpreter lock around each foreign call, so the threads
really run inside the library together; its export lock serialises those
that use operators, and the others (post-processing among them) run beside
them. The last error is kept per thread, so each failure raises the
message of its own call.
Every thread runs a sequence of mixed calls fixed by its index; the
sequences run one thread after another, then all at once, and every call's
outcome (what it decrypts to, its text, or its failure) must be right and
the same both times. Ciphertexts are random: only what they decrypt to is
compared.

The size is MORVEL_THREADS="threads,calls,logN" (default "4,12,10");
scripts/threads runs 8,100,14.
"""

import os
import random
import threading
import time

import morvel
from tests.support import MISSING, SMALL, UNKNOWN, CapturedStdout, OperatorTest, b64


def size():
    text = os.environ.get("MORVEL_THREADS", "4,12,10")
    threads, calls, log_n = (int(v) for v in text.split(","))
    return threads, calls, log_n


class Sequence:
    """The calls of one thread: kinds and arguments drawn from its index."""

    KINDS = ["base64url", "number", "sum", "product", "polynomial", "table", "text", "failure", "own operator"]
    MIX = [0, 0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8]  # one draw in 16 picks a kind

    def __init__(self, lib, public_keys, params, index):
        """public_keys: the shared operators' identifiers -> their public keys."""
        self.lib, self.public_keys, self.params = lib, public_keys, params
        self.operators = sorted(public_keys)
        self.index = index
        self.wrong = []  # (call, kind, got, want) of results that are not right
        self.failed = 0  # failing calls: one log line each

    def run(self, calls, start=None):
        rng = random.Random(1000 + self.index)
        if start is not None:
            start.wait()
        outcomes = []
        for k in range(calls):
            kind = self.KINDS[rng.choice(self.MIX)]
            op = rng.choice(self.operators)
            try:
                got, want = getattr(self, kind.replace(" ", "_"))(rng, op)
            except morvel.MorvelError:
                got, want = "failed", None
            if want is not None and got != want:
                self.wrong.append((k, kind, got, want))
            outcomes.append((kind, got))
        return outcomes

    # Each kind returns (outcome, the outcome it must be; None: not known here).

    def base64url(self, rng, op):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(48)))
        text = self.lib.encode_base64url(data)
        return (text, self.lib.decode_base64url(text)), (text, data)

    def number(self, rng, op):
        v = rng.randint(-10**6, 10**6)
        return self.lib.decrypt_number(op, self.lib.encrypt_number(op, v)), v

    def sum(self, rng, op):
        a, b = rng.randint(-1000, 1000), rng.randint(-1000, 1000)
        ct = self.lib.add(op, self.lib.encrypt_number(op, a), self.lib.encrypt_number(op, b))
        return self.lib.decrypt_number(op, ct), a + b

    def product(self, rng, op):
        a, b = rng.randint(-100, 100), rng.randint(-100, 100)
        ct = self.lib.multiply(op, self.lib.encrypt_number(op, a), self.lib.encrypt_number(op, b))
        return self.lib.decrypt_number(op, ct), a * b

    def polynomial(self, rng, op):
        x, k = rng.randint(-3, 3), [rng.randint(-5, 5) for _ in range(3)]
        ct = self.lib.polynomial_evaluation(op, ",".join(map(str, k)), self.lib.encrypt_number(op, x))
        return self.lib.decrypt_number(op, ct), k[0] + k[1] * x + k[2] * x * x

    def table(self, rng, op):
        rows = [[rng.randint(-800, 800) / 8 for _ in range(rng.randint(1, 3))] for _ in range(rng.randint(1, 3))]
        csv = "h\n" + "\n".join(",".join(repr(v) for v in row) for row in rows)
        text = self.lib.decrypt_cipher_table(op, self.lib.encrypt_float_matrix(op, csv))
        got = [[round(float(v), 3) for v in line.split(",")] for line in text.split("\n")]
        return got, rows  # eighths: exact at three decimals

    def text(self, rng, op):
        which = rng.randrange(3)
        if which == 0:  # (count, sum, sum of squares) -> mean and variance
            n, m, q = rng.randint(2, 20), rng.randint(-10, 10), rng.randint(0, 50)
            return self.lib.call("PostProcessStatistics", f"{n},{n * m},{n * m * m + q}".encode()), None
        if which == 1:  # a noisy survival table, denoised
            row = [rng.randint(80, 120) / 2, rng.randint(0, 20) / 2, rng.randint(40, 70) / 2, rng.randint(-2, 10) / 2]
            return self.lib.call("PostProcessSurvivalDP", ("n0,d0,n1,d1\n" + ",".join(map(str, row))).encode()), None
        return self.lib.op("GetPublicKeyB64", op), self.public_keys[op]

    def failure(self, rng, op):
        cases = [  # (call, the start of its message)
            (lambda: self.lib.op("GenKeyPair", UNKNOWN), MISSING),
            (lambda: self.lib.decode_base64url("YQ"), "illegal base64 data at input byte 0"),
            (lambda: self.lib.encrypt_number(op, "12a"), 'error during conversion: strconv.Atoi: parsing "12a"'),
            (lambda: self.lib.decrypt_number(op, b"\x01" * 8), "unmarshaling value: "),
            (lambda: self.lib.polynomial_evaluation(op, "1,a", self.lib.encrypt_number(op, 2)),
             'strconv.ParseFloat: parsing "a": invalid syntax'),
        ]
        k = rng.randrange(len(cases))
        call, message = cases[k]
        try:
            call()
        except morvel.MorvelError as e:
            self.failed += 1
            # Its own message, whatever the other threads fail with.
            return f"failure {k}: {e.message.startswith(message)}", f"failure {k}: True"
        return f"case {k} succeeded", f"failure {k}: True"

    def own_operator(self, rng, op):
        i = self.lib.new_operator(self.params)
        for name in ("GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
            self.lib.op(name, i)
        v = rng.randint(-1000, 1000)
        return self.lib.decrypt_number(i, self.lib.encrypt_number(i, v)), v


class ThreadsTest(OperatorTest):
    def test_threads_at_once_equal_one_after_another(self):
        threads, calls, log_n = size()
        params = b64(dict(SMALL, LogN=log_n))
        operators = []
        for _ in range(2):
            i = self.lib.new_operator(params)
            for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
                self.lib.op(name, i)
            operators.append(i)
        keys = {i: self.lib.op("GetPublicKeyB64", i) for i in operators}

        serial = [Sequence(self.lib, keys, params, t) for t in range(threads)]
        together = [Sequence(self.lib, keys, params, t) for t in range(threads)]
        results = [None] * threads
        start = threading.Barrier(threads)

        def work(t):
            try:
                results[t] = together[t].run(calls, start)
            except BaseException as e:  # reported below, not lost in the thread
                results[t] = e

        with CapturedStdout() as out:
            want = [s.run(calls) for s in serial]
            workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

        for t in range(threads):
            with self.subTest(thread=t):
                self.assertNotIsInstance(results[t], BaseException)
                self.assertEqual(serial[t].wrong, [])
                self.assertEqual(together[t].wrong, [])
                self.assertEqual(results[t], want[t])
        # Every failure logged one whole line.
        lines = out.text.splitlines()
        self.assertEqual(len(lines), sum(s.failed for s in serial + together))
        for line in lines:
            self.assertTrue(line.startswith("[VarnexMorvel] Error: "), line)

    def test_each_thread_raises_its_own_message(self):
        """Four threads fail over and over with cells of their own text: each
        failure raises, and leaves as the thread's last error, the message
        naming that thread's cell. A thread that has not failed reads ""."""
        threads, rounds = 4, 200
        wrong = [[] for _ in range(threads)]
        start = threading.Barrier(threads)

        def work(t):
            try:
                if self.lib.last_error() != "":
                    wrong[t].append(("before", self.lib.last_error()))
                start.wait()
                for k in range(rounds):
                    cell = f"t{t}r{k}"
                    want = f'strconv.ParseFloat: parsing "{cell}": invalid syntax'
                    try:
                        self.lib.call("PostProcessStatistics", f"3,4,{cell}".encode())
                        wrong[t].append((k, "accepted"))
                    except morvel.MorvelError as e:
                        if e.message != want or self.lib.last_error() != want:
                            wrong[t].append((k, e.message))
            except BaseException as e:  # reported below, not lost in the thread
                wrong[t].append(("raised", e))

        with CapturedStdout() as out:
            workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        self.assertEqual(wrong, [[] for _ in range(threads)])
        self.assertEqual(len(out.text.splitlines()), threads * rounds)

    def test_long_interval_holds_up_no_other_call(self):
        """Numbers encrypted in one thread while another runs a long Kaplan-Meier
        interval finish while it runs. Held up by it, the first number would
        wait for the interval's end and no second one would start; a loaded
        machine may starve this thread once, so it gets three tries."""
        op = self.ready()
        points = 32  # about 0.2 s
        csv = (",".join(f"n{k},d{k}" for k in range(points)) + "\n" +
               ",".join(f"{1000 - 10 * k},3" for k in range(points))).encode()
        tries = []
        for _ in range(3):
            worker = threading.Thread(
                target=lambda: self.lib.call("KaplanMeierConfidenceInterval", csv, b"0.5"))
            worker.start()
            done = 0
            while worker.is_alive():
                self.assertEqual(self.lib.decrypt_number(op, self.lib.encrypt_number(op, done)), done)
                done += 1
            worker.join()
            tries.append(done)
            if done >= 2:
                break
        self.assertGreaterEqual(tries[-1], 2, tries)

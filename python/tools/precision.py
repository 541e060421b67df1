"""Measures the precision of PolynomialEvaluation at the default parameter set,
and near the noise floor at LogN 10, the figures of docs/limits.md
("Polynomial evaluation", "Precision"), and those of Multiply's products
("Numbers"), of the keys after a second GenKeyPair ("Keys") and of a
polynomial computed in every slot ("Levels, scales and wrapping" and the
level-by-level sections).

    python3 python/tools/precision.py <path of libmorvel.so> [runs [grid|sigmoid|wrap|floor|products|rounding|keys|slots ...]] > results.jsonl
    python3 python/tools/precision.py --summary results.jsonl

Every point is measured with `runs` fresh encryptions (6 unless given), each
evaluated once, on one operator of the default set (NewPolynomialCkksParams)
with a key pair, its relinearization key and InstantiateScheme. Each result
is read twice: through DecryptNumber (rounded to the nearest integer, as a
user sees it) and at full precision, by handing the result ciphertext to
DecryptCipherTable as a table of one row of one value (the row head taken
from a table that EncryptFloatMatrix made for one value).

- grid: x = 2, 3 and 10, degrees 2 to 31, x^d alone ("0,...,0,1") and all
  coefficients 1; only points whose exact value lies inside the signed 64-bit
  range (and so inside what the result's level holds). The error is relative
  to |x|^d, the largest power.
- sigmoid: the degree-15 interpolation of 1000 * sigmoid(x) through the 16
  Chebyshev points of [-8, 8], in plain powers, at x = -8, -4..4 and 8; the
  error is the decrypted value less the polynomial's own value at x.
- wrap: results past the 64-bit range or past what their level holds, to
  show which come back as an error and which as a wrong number in range.
- floor: x^2, x^4 and x^8 of 1 at LogN 10 with the default secret, every
  power held at a chosen number of bits above the noise floor (the scale
  below which PolynomialEvaluation refuses a piece), by parameter sets of
  their own: LogDefaultScale 36 and primes Q picked so that each squaring's
  rescaling leaves the power at that scale. Each run encrypts a row of 512
  ones (every slot of the ring) with EncryptFloatMatrix and reads every slot
  of the result at full precision; the keys are made anew every 20 runs.
  Also x^4 at three sets of LogQ (LogQ [50, 40, 14, 14, 27] at 2^20: x^2 at
  about 2^13.0, x^4 at 2^12.4), x^2 of an EncryptNumber of 1 (its slot 0,
  as a user reads it) and x^2 just below the floor (refused). The error is
  the decrypted value less 1, per slot.

- products: Multiply's products at the default set, read as above. The
  factors' share: 1 times 2^36, 2^40, 10^14, 2^49 and 2^55. The decoding's
  share: products of exact powers of two and their neighbours, from 2^52 to
  2^62; 1 times 2^63 - 2561, near the end of the range; and 40 products in
  each octave from 2^40 to 2^63, of two factors of about the same size
  drawn at random (a fixed seed), each run twice whatever `runs` is.
- rounding: whether DecryptNumber gives a product exactly: a list of pairs
  below 2^49, from 2^49 to 2^50 and above 2^50, each `runs` times, and
  pairs drawn at random (a fixed seed) in five bands of product and factor
  size, 1600 in all, each once whatever `runs` is.
- keys: at the default and the tests' sets, `runs` operators that make a
  second key pair and renew the encryptor and decryptor but not the
  evaluator, then a product and a sum of two numbers from -10^6 to 10^6,
  `5,1`, `0,0,1` at a new 3 and 15, and `0,1` of the product; once each, an
  operator with a key pair, an encryptor and a decryptor alone (no
  relinearization key, no evaluator), and one renewed in the order
  GenKeyPair, GenRelinearizationKey, InstantiateScheme.
- slots: a constant term fills every slot: `3,1` at a fresh 0 (default set)
  and `100,1` at a fresh 2 (the tests' set) read in every slot at full
  precision, then chains of two steps (a polynomial, or the Add of a fresh
  number) read through DecryptNumber, `runs` times each, at the edges of
  what a level holds for a value alone and for one value in every slot.

Standard library only; one line of JSON per evaluation on standard output.
The library logs every failed call on the process's standard output
(descriptor 1): the tool moves that descriptor to standard error before
loading the library, so the log lines go there and the file holds the JSON
lines alone.
"""

import base64
import json
import math
import os
import random
import re
import struct
import sys
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import morvel  # noqa: E402

INT64 = 2**63


def chebyshev_sigmoid():
    """Coefficients (constant first) of the degree-15 interpolation of
    1000 * sigmoid through 16 Chebyshev points of [-8, 8], solved exactly
    from the points and values as doubles, then rounded to doubles."""
    n = 16
    xs = [8 * math.cos((2 * k + 1) * math.pi / (2 * n)) for k in range(n)]
    ys = [1000 / (1 + math.exp(-x)) for x in xs]
    fx = [Fraction(x) for x in xs]
    # Newton's divided differences, then the Newton form expanded.
    dd = [Fraction(y) for y in ys]
    for j in range(1, n):
        for i in range(n - 1, j - 1, -1):
            dd[i] = (dd[i] - dd[i - 1]) / (fx[i] - fx[i - j])
    coeffs = [Fraction(0)] * n
    basis = [Fraction(1)]  # prod (x - x_k) so far, constant first
    for j in range(n):
        for k, b in enumerate(basis):
            coeffs[k] += dd[j] * b
        nxt = [Fraction(0)] * (len(basis) + 1)
        for k, b in enumerate(basis):
            nxt[k + 1] += b
            nxt[k] -= fx[j] * b
        basis = nxt
    return [float(c) for c in coeffs]


def exact(coeffs, x):
    return sum(Fraction(c) * Fraction(x) ** k for k, c in enumerate(coeffs))


class Bench:
    def __init__(self, path):
        self.lib = morvel.Library(path)
        self.params = self.lib.call("NewPolynomialCkksParams")
        self.op = self.lib.new_operator(self.params)
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, self.op)
        table = bytes(self.lib.encrypt_float_matrix(self.op, "a\n1"))
        ct = self.lib.encrypt_number(self.op, 1)
        # The table: a row count, the row's head, its ciphertext count, the
        # ciphertext.
        self.head = table[:len(table) - len(ct)]
        assert struct.unpack("<Q", self.head[:8])[0] == 1 and struct.unpack("<Q", self.head[-8:])[0] == 1

    def full(self, ct):
        return float(self.lib.decrypt_cipher_table(self.op, self.head + bytes(ct)))

    def evaluate(self, text, x):
        """(rounded, full) of text at a fresh encryption of x; a failure is
        given as its message in place of the value."""
        ct = self.lib.polynomial_evaluation(self.op, text, self.lib.encrypt_number(self.op, x))
        try:
            rounded = self.lib.decrypt_number(self.op, ct)
        except morvel.MorvelError as e:
            rounded = str(e)
        return rounded, self.full(ct)


_out = sys.stdout


def emit(**record):
    print(json.dumps(record), file=_out, flush=True)


def measure(path, runs, parts):
    # Standard output stays with the JSON lines, on a descriptor of its own;
    # descriptor 1, where the library writes its log lines, becomes
    # standard error.
    global _out
    sys.stdout.flush()
    _out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    b = Bench(path)
    literal = json.loads(base64.urlsafe_b64decode(b.params + "=" * (-len(b.params) % 4)))
    emit(kind="set", LogN=literal["LogN"], Q=literal["Q"], P=literal["P"], LogDefaultScale=literal.get("LogDefaultScale"))
    if "grid" in parts:
        grid(b, runs)
    if "sigmoid" in parts:
        sigmoid(b, runs)
    if "wrap" in parts:
        wrap(b, runs)
    if "floor" in parts:
        floor(b.lib, runs)
    if "products" in parts:
        products(b, runs)
    if "rounding" in parts:
        rounding(b, runs)
    if "keys" in parts:
        keys(b.lib, runs)
    if "slots" in parts:
        slots(b.lib, runs)


def grid(b, runs):
    for x in (2, 3, 10):
        for d in range(2, 32):
            for name, coeffs in (("power", [0] * d + [1]), ("ones", [1] * (d + 1))):
                value = exact(coeffs, x)
                if abs(value) >= INT64:
                    continue
                text = ",".join(str(c) for c in coeffs)
                for _ in range(runs):
                    rounded, full = b.evaluate(text, x)
                    emit(kind="grid", x=x, d=d, poly=name, exact=int(value), rounded=rounded, full=full)


def sigmoid(b, runs):
    coeffs = chebyshev_sigmoid()
    text = ",".join(repr(c) for c in coeffs)
    emit(kind="sigmoid-coefficients", text=text)
    for x in (-8, -4, -3, -2, -1, 0, 1, 2, 3, 4, 8):
        plain = float(exact(coeffs, x))
        for _ in range(runs):
            rounded, full = b.evaluate(text, x)
            emit(kind="sigmoid", x=x, plain=plain, sigmoid=1000 / (1 + math.exp(-x)), rounded=rounded, full=full)


def wrap(b, runs):
    # Past the 64-bit range or what the level holds: level 0 (degrees 32 to
    # 63), level 1 (16 to 31) and level 2 (8 to 15).
    for x, d, name in [(3, 32, "power"), (10, 40, "power")] + \
                      [(10, d, "power") for d in (19, 21, 22, 25, 28, 31)] + \
                      [(15, d, "ones") for d in (17, 19, 23, 27, 31)] + \
                      [(x, 8, "power") for x in (300, 1000, 10**5, 10**6)] + \
                      [(x, 15, "power") for x in (30, 300)]:
        coeffs = [0] * d + [1] if name == "power" else [1] * (d + 1)
        text = ",".join(str(c) for c in coeffs)
        for _ in range(runs):
            rounded, full = b.evaluate(text, x)
            emit(kind="wrap", x=x, d=d, poly=name, exact=float(exact(coeffs, x)), rounded=rounded, full=full)
    # Multiply products (scale 2^90) at level 2: x^8 (level 2) times a fresh 1.
    for x in (300, 1000, 10**4):
        for _ in range(runs):
            power = b.lib.polynomial_evaluation(b.op, "0,0,0,0,0,0,0,0,1", b.lib.encrypt_number(b.op, x))
            ct = b.lib.multiply(b.op, power, b.lib.encrypt_number(b.op, 1))
            try:
                rounded = b.lib.decrypt_number(b.op, ct)
            except morvel.MorvelError as e:
                rounded = str(e)
            emit(kind="wrap", x=x, d=8, poly="product", exact=float(x**8), rounded=rounded, full=b.full(ct))


# ---- near the noise floor (LogN 10, the default dense ternary secret) ----

FLOOR_LOGN = 10
FLOOR_SLOTS = 2 ** (FLOOR_LOGN - 1)
FLOOR_LOG_SCALE = 36
# 22 times the root mean square of what one rescaling's rounding adds to a
# complex slot, sqrt(N (1 + h) / 12), h = 2N / 3: PolynomialEvaluation's
# floor (2^12.38 at LogN 10).
FLOOR = 22 * math.sqrt(2 ** FLOOR_LOGN * (1 + 2 ** FLOOR_LOGN * 2 / 3) / 12)


def _is_prime(n):
    if n < 2:
        return False
    bases = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)  # exact below 2^64
    for p in bases:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in bases:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def _ntt_prime(x, used, above=False):
    """The largest prime 1 modulo 2N at most x (the smallest above x when
    `above`), not in `used`."""
    m = 2 ** (FLOOR_LOGN + 1)
    q = int(x) // m * m + 1
    step = m if above else -m
    if above and q <= x or not above and q > x:
        q += step
    while q < m or not _is_prime(q) or q in used:
        if q < m:
            return None
        q += step
    return q


def floor_set(powers, bits):
    """Parameters in which x^2, ..., x^(2^powers) of a fresh input lie at
    about `bits` above the floor each, x^(2^powers) at least that (it is
    placed first, the lower powers from it, x^2 by the top prime), and the
    bits above the floor each power is held at, x^2 first."""
    target = FLOOR * 2 ** bits
    used = [_ntt_prime(2 ** 61, [])]  # P
    scales, middle = [target], []
    for _ in range(powers - 1):
        # s_j = sqrt(s_(j+1) q): the prime nearest the target, so that
        # both powers lie near it (at LogN 10 none lies below 12289, about
        # 2^13.58, which leaves the lower power up to 0.6 bits higher).
        below, above = _ntt_prime(target, used), _ntt_prime(target, used, above=True)
        q = above if below is None or above - target < target - below else below
        used.append(q)
        middle.insert(0, q)
        scales.insert(0, math.sqrt(scales[0] * q))
    top = _ntt_prime(2 ** (2 * FLOOR_LOG_SCALE) / scales[0], used)
    used.append(top)
    q0 = _ntt_prime(2 ** 60, used)
    used.append(q0)
    q1 = _ntt_prime(2 ** FLOOR_LOG_SCALE, used)
    q = [q0, q1] + middle[::-1] + [top]
    held, scale = [], Fraction(2 ** FLOOR_LOG_SCALE)
    for j in range(powers):
        scale = scale * scale / q[-1 - j]
        held.append(round(math.log2(scale) - math.log2(FLOOR), 4))
    return {"LogN": FLOOR_LOGN, "Q": q, "P": used[:1], "LogDefaultScale": FLOOR_LOG_SCALE}, held


class FloorBench:
    def __init__(self, lib, literal):
        self.lib, self.op, self.head = lib, None, None
        self.text = base64.urlsafe_b64encode(json.dumps(literal).encode()).decode()
        # A CSV of one row of ones, one per slot.
        self.row = ",".join(f"v{i}" for i in range(FLOOR_SLOTS)) + "\n" + ",".join(["1"] * FLOOR_SLOTS)

    def keys(self):
        self.op = self.lib.new_operator(self.text)
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            self.lib.op(name, self.op)
        table = bytes(self.lib.encrypt_float_matrix(self.op, self.row))
        ct = bytes(self.lib.encrypt_number(self.op, 1))
        self.head = table[:len(table) - len(ct)]  # a table of one row of FLOOR_SLOTS values
        assert struct.unpack("<Q", self.head[:8])[0] == 1 and struct.unpack("<Q", self.head[-8:])[0] == 1

    def ones(self):
        """A fresh ciphertext of the row (the table less its head)."""
        return bytes(self.lib.encrypt_float_matrix(self.op, self.row))[len(self.head):]

    def slots(self, ct):
        text = self.lib.decrypt_cipher_table(self.op, self.head + bytes(ct))
        return [float(v) for v in str(text).strip().split(",")]

    def errors(self, text, ct):
        """The error of every slot, or the failure's message."""
        try:
            out = self.lib.polynomial_evaluation(self.op, text, ct)
        except morvel.MorvelError as e:
            return str(e)
        return [float(f"{v - 1:.4g}") for v in self.slots(out)]


def floor(lib, runs):
    emit(kind="floor-set", LogN=FLOOR_LOGN, floor=math.log2(FLOOR), LogDefaultScale=FLOOR_LOG_SCALE)
    points = [(1, b) for b in (-0.001, 0, 0.25, 0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16)] + \
             [(m, b) for m in (2, 3) for b in (0, 1, 2, 4, 8)]
    sets = [floor_set(m, b) for m, b in points]
    # Sets of LogQ, with where their powers lie (about: the primes lie
    # close to 2^LogQ): x^2 at 2^40 over a prime just below 2^27 and x^4 at
    # its square over 12289, the one prime 1 modulo 2^11 of 14 bits; x^2
    # and x^4 at 2^21 or at 2^30.
    log_floor = math.log2(FLOOR)
    for log_q, log_scale, held in (([50, 40, 14, 14, 27], 20, [13.0, math.log2(2 ** 26 / 12289)]),
                                   ([50, 40, 21, 21, 27], 24, [21, 21]),
                                   ([50, 40, 30, 30, 40], 35, [30, 30])):
        sets.append(({"LogN": FLOOR_LOGN, "LogQ": log_q, "LogP": [61], "LogDefaultScale": log_scale},
                     [round(h - log_floor, 2) for h in held]))
    for literal, held in sets:
        b = FloorBench(lib, literal)
        power = 2 ** len(held)
        text = ",".join(["0"] * power + ["1"])
        name = literal.get("LogQ", "designed")
        for run in range(runs):
            if run % 20 == 0:
                b.keys()
            errors = b.errors(text, b.ones())
            if isinstance(errors, str):
                emit(kind="floor", power=power, held=held, set=name, refused=errors)
                break
            record = dict(kind="floor", power=power, held=held, set=name, errors=errors)
            if power == 2:
                # The same from EncryptNumber, read in slot 0.
                number = b.errors(text, b.lib.encrypt_number(b.op, 1))
                record["number"] = number[0] if isinstance(number, list) else number
            emit(**record)


# ---- Multiply's products at the default set ----

def _pair(b, x, y):
    """(rounded, full) of the Multiply product of fresh encryptions of x and
    y; a refused decryption is given as its message."""
    ct = b.lib.multiply(b.op, b.lib.encrypt_number(b.op, x), b.lib.encrypt_number(b.op, y))
    try:
        rounded = b.lib.decrypt_number(b.op, ct)
    except morvel.MorvelError as e:
        rounded = str(e)
    return rounded, b.full(ct)


def _off(rounded, exact_value):
    return rounded - exact_value if isinstance(rounded, int) else rounded


def products(b, runs):
    # The factors' share: one factor 1, the other large.
    for y in (2**36, 2**40, 10**14, 2**49, 2**55):
        for _ in range(runs):
            rounded, full = _pair(b, 1, y)
            emit(kind="product-share", a=1, b=y, off=_off(rounded, y), full=float(Fraction(full) - y))
    # The decoding's share at products of exact powers and their neighbours.
    for x, y in ((2**26, 2**26), (2**27 + 1, 2**27 + 3), (2**28, 2**28), (2**29, 2**29),
                 (2**30, 2**30), (2**31, 2**31), (2**31 - 1, 2**31 + 1)):
        for _ in range(runs):
            rounded, full = _pair(b, x, y)
            emit(kind="product-power", a=x, b=y, off=_off(rounded, x * y), full=float(Fraction(full) - x * y))
    # Near the end of the range.
    y = 2**63 - 2561
    for _ in range(runs):
        rounded, full = _pair(b, 1, y)
        emit(kind="product-end", a=1, b=y, off=_off(rounded, y), full=full)
    # The decoding's share over the range: 40 products in each octave from
    # 2^40 to 2^63, of two factors of about the same size, twice each.
    rng = random.Random(1)
    for k in range(40, 63):
        for _ in range(40):
            target = 2**k * rng.uniform(1, 2)
            x = int(math.sqrt(target) * rng.uniform(0.95, 1.05)) | 1
            y = int(target / x)
            p = x * y
            if p >= INT64:
                continue
            rs = [_pair(b, x, y) for _ in range(2)]
            emit(kind="product-scan", a=x, b=y, log2=math.log2(p),
                 off=[_off(r, p) for r, _ in rs], full=[float(Fraction(f) - p) for _, f in rs])


# Pairs whose product DecryptNumber rounds right or not, by band.
ROUNDING_PAIRS = (
    ("below 2^49", [(2**31 + 1, 2**18 - 1), (2**33 - 1, 2**16 - 1), (2**24 - 1, 2**25 - 1), (2**31 + 1, 2**18 + 1),
                    (2**25 + 1, 2**24 + 1), (7, 2**33 + 777), (2**34 - 1, 2**15 - 1), (1, 2**34 + 5), (1, 2**35 + 5)]),
    ("2^49 to 2^50", [(2**25 + 1, 2**25 - 1), (2**25 - 3, 2**25 - 5), (2**28 - 1, 2**22 - 1), (2**31 + 1, 2**19 - 1),
                      (2**32 + 1, 2**18 - 1), (2**34 - 1, 2**16 - 1), (2**33 + 1, 2**16 + 1)]),
    ("2^50 on", [(2**25 + 3, 2**25 + 5), (-(2**25 + 3), 2**25 + 5), (2**31 + 1, 2**19 + 1), (2**26 - 3, 2**26 - 5),
                 (2**34 + 1, 2**16 + 1)]),
)

# Random pairs, once each: (label, products from, to, one factor from, to, pairs).
ROUNDING_DRAWS = (
    ("products 2^40 to 2^49, larger factor 2^30 to 2^33", 2**40, 2**49, 2**30, 2**33, 600),
    ("products 2^40 to 2^49, larger factor 2^33 to 2^34", 2**40, 2**49, 2**33, 2**34, 300),
    ("products 2^35 to 2^45, larger factor 2^34 to 2^35", 2**35, 2**45, 2**34, 2**35, 200),
    ("products 2^49 to 2^50, larger factor 2^25 to 2^33", 2**49, 2**50, 2**25, 2**33, 300),
    ("products 2^50 to 2^51, one factor 2^25 to 2^33", 2**50, 2**51, 2**25, 2**33, 200),
)


def rounding(b, runs):
    for band, pairs in ROUNDING_PAIRS:
        for x, y in pairs:
            for _ in range(runs):
                rounded, _ = _pair(b, x, y)
                emit(kind="rounding", band=band, a=x, b=y, off=_off(rounded, x * y))
    rng = random.Random(11)
    for label, plo, phi, flo, fhi, count in ROUNDING_DRAWS:
        for _ in range(count):
            x = rng.randrange(flo, fhi)
            y = max(1, rng.randrange(max(plo, x), phi) // x)
            if rng.random() < 0.5:
                y = -y
            rounded, _ = _pair(b, x, y)
            emit(kind="rounding-draw", band=label, a=x, b=y, off=_off(rounded, x * y))


# ---- keys after a second GenKeyPair ----

TESTS_SET = {"LogN": 10, "LogQ": [55, 45, 45, 45], "LogP": [61], "LogDefaultScale": 45}  # python/tests/support.py


def _b64(literal):
    return base64.urlsafe_b64encode(json.dumps(literal).encode()).decode()


def _decrypted(lib, op, ct):
    """DecryptNumber's value, or its message."""
    try:
        return lib.decrypt_number(op, ct)
    except morvel.MorvelError as e:
        return str(e)


def _evaluated(lib, op, text, ct):
    try:
        return _decrypted(lib, op, lib.polynomial_evaluation(op, text, ct))
    except morvel.MorvelError as e:
        return str(e)


def keys(lib, runs):
    rng = random.Random(5)
    for name, params in (("default", None), ("tests", _b64(TESTS_SET))):
        # A second key pair, with the encryptor and decryptor renewed and the
        # evaluator (and its relinearization key) left from the first.
        for _ in range(runs):
            op = lib.new_operator(params)
            for step in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme",
                         "GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
                lib.op(step, op)
            try:
                lib.op("GenerateEvaluator", op)
                evaluator = "made"
            except morvel.MorvelError as e:
                evaluator = str(e)
            x, y = rng.randint(-10**6, 10**6), rng.randint(-10**6, 10**6)
            cx, cy = lib.encrypt_number(op, x), lib.encrypt_number(op, y)
            product = lib.multiply(op, cx, cy)
            three = lib.encrypt_number(op, 3)
            cases = (("product", _decrypted(lib, op, product), x * y),
                     ("sum", _decrypted(lib, op, lib.add(op, cx, cy)), x + y),
                     ("5,1 at a new 3", _evaluated(lib, op, "5,1", three), 8),
                     ("0,0,1 at a new 3", _evaluated(lib, op, "0,0,1", three), 9),
                     ("0,0,1 at a new 15", _evaluated(lib, op, "0,0,1", lib.encrypt_number(op, 15)), 225),
                     ("0,1 of a product", _evaluated(lib, op, "0,1", product), x * y))
            for case, got, want in cases:
                emit(kind="keys", set=name, case=case, evaluator=evaluator, got=got, exact=want)
        # No relinearization key and no evaluator ever made.
        op = lib.new_operator(params)
        for step in ("GenKeyPair", "GenerateEncryptor", "GenerateDecryptor"):
            lib.op(step, op)
        a, c = lib.encrypt_number(op, 1234), lib.encrypt_number(op, -56)
        product = lib.multiply(op, a, c)
        for case, got, want in (("1234 x -56", _decrypted(lib, op, product), -69104),
                                ("1234 + -56", _decrypted(lib, op, lib.add(op, a, c)), 1178),
                                ("5,1 at 1234", _evaluated(lib, op, "5,1", a), 1239),
                                ("0,0,1 at 1234", _evaluated(lib, op, "0,0,1", a), 1234**2),
                                ("0,1 of 1234 x -56", _evaluated(lib, op, "0,1", product), -69104)):
            emit(kind="keys-bare", set=name, case=case, got=got, exact=want)
        # The order that renews all of it, after a first pair and its scheme.
        op = lib.new_operator(params)
        for step in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme") * 2:
            lib.op(step, op)
        three = lib.encrypt_number(op, 3)
        square = lib.multiply(op, three, three)
        for case, got in (("0,0,1 at a new 3", _evaluated(lib, op, "0,0,1", three)),
                          ("3 x 3", _decrypted(lib, op, square)),
                          ("0,1 of 3 x 3", _evaluated(lib, op, "0,1", square))):
            emit(kind="keys-renewed", set=name, case=case, got=got, exact=9)


# ---- a polynomial is computed in every slot ----

def _power(k, c=1):
    return ",".join(["0"] * k + [str(c)])


# (set, fresh input, steps, exact): a step is a polynomial's coefficients,
# or ("add", v), the Add of a fresh encryption of v.
SLOT_CHAINS = (
    # A constant term, then a power.
    ("default", 3, ["0,1", _power(16)], 3**16),
    ("default", 0, ["3,1", _power(16)], 3**16),
    ("tests", 2, ["100,1", "0,0,1"], 102**2),
    # One value in every slot, at the edge of what the level holds.
    ("tests", 0, ["22,1", "0,0,1"], 22**2),
    ("tests", 0, ["23,1", "0,0,1"], 23**2),
    ("tests", 512, ["0,1", "0,0,1"], 512**2),
    ("tests", 513, ["0,1", "0,0,1"], 513**2),
    ("default", 0, ["1,1", _power(16, 16383)], 16383),
    ("default", 0, ["1,1", _power(16, 16384)], 16384),
    ("default", 0, ["1,1", _power(16, 16385)], 16385),
    ("default", 1, ["0,1", _power(16, 2**27 - 2**10)], 2**27 - 2**10),
    ("default", 1, ["0,1", _power(16, 2**27 + 2**10)], 2**27 + 2**10),
    # The constant applied otherwise.
    ("default", 0, [("add", 3), _power(16)], 3**16),
    ("tests", 2, [("add", 100), "0,0,1"], 102**2),
    ("tests", 2, ["10000,200,1"], 102**2),
    ("default", 3, [_power(16), "5,1"], 3**16 + 5),
    ("tests", 2, ["0,0,1", "100,1"], 104),
    ("default", 3, [_power(16), "16000,1"], 3**16 + 16000),
    # Level 1 holds n times less once every slot holds a value.
    ("default", 0, ["1,1", _power(8, 2**59 - 2**50)], 2**59 - 2**50),
    ("default", 0, ["1,1", _power(8, 2**59 + 2**50)], 2**59 + 2**50),
    ("tests", 0, ["1,1", f"0,{2**54 - 2**48}"], 2**54 - 2**48),
    ("tests", 0, ["1,1", f"0,{2**54 + 2**48}"], 2**54 + 2**48),
    ("tests", 1, ["0,1", f"0,{2**54 - 2**48}"], 2**54 - 2**48),
    ("tests", 1, ["0,1", f"0,{2**54 + 2**48}"], 2**54 + 2**48),
)


class SlotBench:
    """An operator with its keys, and the head of a table of one row of
    every slot, to read a ciphertext's slots at full precision."""

    def __init__(self, lib, params, slots):
        self.lib = lib
        self.op = lib.new_operator(params)
        for name in ("GenKeyPair", "GenRelinearizationKey", "InstantiateScheme"):
            lib.op(name, self.op)
        row = ",".join(f"v{i}" for i in range(slots)) + "\n" + ",".join(["1"] * slots)
        table = bytes(lib.encrypt_float_matrix(self.op, row))
        self.head = table[:len(table) - len(bytes(lib.encrypt_number(self.op, 1)))]

    def slots(self, ct):
        return [float(v) for v in str(self.lib.decrypt_cipher_table(self.op, self.head + bytes(ct))).split(",")]

    def chain(self, x, steps):
        lib, op = self.lib, self.op
        ct = lib.encrypt_number(op, x)
        for step in steps:
            if isinstance(step, tuple):
                ct = lib.add(op, ct, lib.encrypt_number(op, step[1]))
            else:
                ct = lib.polynomial_evaluation(op, step, ct)
        return ct


def _step_name(step):
    if isinstance(step, tuple):
        return f"Add of a fresh {step[1]}"
    coeffs = step.split(",")
    if all(c == "0" for c in coeffs[:-1]) and (len(coeffs) > 3 or coeffs[-1] != "1"):
        power = "x" if len(coeffs) == 2 else f"x^{len(coeffs) - 1}"
        return power if coeffs[-1] == "1" else f"{_num(int(coeffs[-1]))} {power}"
    return step


def slots(lib, runs):
    benches = {"default": SlotBench(lib, None, 8192), "tests": SlotBench(lib, _b64(TESTS_SET), 512)}
    # What every slot holds after a constant term.
    for name, x, step in (("default", 0, "3,1"), ("tests", 2, "100,1")):
        for _ in range(runs):
            values = benches[name].slots(benches[name].chain(x, [step]))
            emit(kind="slots-read", set=name, x=x, step=step, slots=len(values), first=values[0],
                 others=[min(values[1:]), max(values[1:])])
    for name, x, steps, want in SLOT_CHAINS:
        first = f"a fresh {x} plus a fresh {steps[0][1]}" if isinstance(steps[0], tuple) else \
            f"{_step_name(steps[0])} at a fresh {x}"
        label = ", then ".join([first] + [_step_name(s) for s in steps[1:]])
        for _ in range(runs):
            b = benches[name]
            emit(kind="slots", set=name, x=x, steps=label, exact=want, got=_decrypted(lib, b.op, b.chain(x, steps)))


BANDS = ((2, 3, 4), (4, 7, 3), (8, 15, 2), (16, 31, 1), (32, 63, 0))  # degrees, the result's level


def _range(values, fmt):
    return f"{fmt(min(values))} to {fmt(max(values))}" if values else "-"


def summary(path):
    """Markdown tables of a measurement's lines."""
    grid, sig, wrap, chosen, near = {}, {}, {}, {}, {}
    share, power, end, scan, pairs, draws = {}, {}, {}, [], {}, {}
    second, bare, renewed, read, chains = {}, [], [], {}, {}
    with open(path) as f:
        for line in f:
            if not line.startswith("{"):
                continue  # a log line of the library (files of earlier versions hold them)
            r = json.loads(line)
            if r["kind"] == "set":
                chosen = r
            elif r["kind"] == "grid":
                grid.setdefault((r["x"], r["poly"], r["d"]), []).append(r)
            elif r["kind"] == "sigmoid":
                sig.setdefault(r["x"], []).append(r)
            elif r["kind"] == "wrap":
                wrap.setdefault((r["poly"], r["d"], r["x"]), []).append(r)
            elif r["kind"] == "floor":
                near.setdefault((r["power"], str(r["set"]), tuple(r["held"])), []).append(r)
            elif r["kind"] == "floor-set":
                chosen["floor"] = r["floor"]
            elif r["kind"] in ("product-share", "product-power", "product-end"):
                {"product-share": share, "product-power": power, "product-end": end}[r["kind"]] \
                    .setdefault((r["a"], r["b"]), []).append(r)
            elif r["kind"] == "product-scan":
                scan.append(r)
            elif r["kind"] == "rounding":
                pairs.setdefault((r["band"], r["a"], r["b"]), []).append(r)
            elif r["kind"] == "rounding-draw":
                draws.setdefault(r["band"], []).append(r)
            elif r["kind"] == "keys":
                second.setdefault((r["set"], r["case"]), []).append(r)
            elif r["kind"] == "keys-bare":
                bare.append(r)
            elif r["kind"] == "keys-renewed":
                renewed.append(r)
            elif r["kind"] == "slots-read":
                read.setdefault((r["set"], r["x"], r["step"]), []).append(r)
            elif r["kind"] == "slots":
                chains.setdefault((r["set"], r["steps"], r["exact"]), []).append(r)
    if grid or sig or wrap:
        summary_default(grid, sig, wrap, chosen)
    if near:
        if grid or sig or wrap:
            print()
        summary_floor(near, chosen)
    if share or power or end or scan:
        summary_products(share, power, end, scan)
    if pairs or draws:
        summary_rounding(pairs, draws)
    if second or bare or renewed:
        summary_keys(second, bare, renewed)
    if read or chains:
        summary_slots(read, chains)


def summary_floor(near, chosen):
    print(f"Near the floor (2^{chosen.get('floor', 0):.2f} at LogN 10): the error of x^k of 1 in every slot, full precision.")
    print()
    print("| result | set | bits above the floor: x^2, x^4, ... | slots | root mean square | 99th percentile | 99.9th | largest |"
          " largest x 2^bits | EncryptNumber's slot 0: runs, largest |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (power, name, held), rs in sorted(near.items(), key=lambda kv: (kv[0][1] != "designed", kv[0][0], kv[0][2])):
        bits = ", ".join(f"{h:.2f}" if abs(h) >= 0.005 or h >= 0 else f"{h:.3f}" for h in held)
        label = f"x^{power}"
        where = "LogQ " + name if name != "designed" else "Q picked"
        refused = [r["refused"] for r in rs if "refused" in r]
        if refused:
            print(f"| {label} | {where} | {bits} | refused: {refused[0]} |||||||")
            continue
        errs = sorted(abs(v) for r in rs for v in r["errors"])
        n = len(errs)
        rms = math.sqrt(sum(v * v for v in errs) / n)
        numbers = [abs(r["number"]) for r in rs if isinstance(r.get("number"), float)]
        slot0 = f"{len(numbers)}, {max(numbers):.2g}" if numbers else "-"
        print(f"| {label} | {where} | {bits} | {n} | {rms:.3g} | {errs[int(0.99 * n)]:.3g} | {errs[int(0.999 * n)]:.3g} |"
              f" {errs[-1]:.3g} | {errs[-1] * 2 ** min(held):.3g} | {slot0} |")


def _num(n):
    """n as 2^k, 2^k + c or 2^k - c when that is short, else in digits."""
    if n < 0:
        return "-" + _num(-n)
    if n < 2**12:
        return str(n)
    if n >= 10**6 and str(n).rstrip("0") == "1":
        return f"10^{len(str(n)) - 1}"
    k = round(math.log2(n))
    c = n - 2**k
    if c == 0:
        return f"2^{k}"
    sign = "+" if c > 0 else "-"
    if abs(c) >= 2**10 and abs(c) & (abs(c) - 1) == 0:
        return f"(2^{k} {sign} 2^{abs(c).bit_length() - 1})"
    if abs(c) <= 4096:
        return f"(2^{k} {sign} {abs(c)})"
    return str(n)


def _counts(values):
    """Distinct values with how often each came, the most frequent first."""
    seen = {}
    for v in values:
        key = v if isinstance(v, int) else "refused"
        seen[key] = seen.get(key, 0) + 1
    return ", ".join(f"{k}: {n}" for k, n in sorted(seen.items(), key=lambda kv: -kv[1]))


def _magnitude(value):
    """The magnitude of a wrong result: its value, or the value a refusal
    names."""
    if isinstance(value, int):
        return abs(value)
    m = re.search(r"decrypted value (\S+) does not fit", value)
    return abs(float(m.group(1))) if m else None


def summary_products(share, power, end, scan):
    if share:
        print("| product | runs | DecryptNumber less the product | largest error over the larger factor, full precision |")
        print("|---|---|---|---|")
        for (x, y), rs in share.items():
            offs = [r["off"] for r in rs if isinstance(r["off"], int)]
            rel = max(abs(r["full"]) for r in rs) / max(abs(x), abs(y))
            print(f"| {_num(x)} x {_num(y)} | {len(rs)} | {_range(offs, lambda v: f'{v:+d}')} | {rel:.2g} |")
        print()
    if power:
        print("| product | runs | DecryptNumber less the product: value: runs | full precision less the product |")
        print("|---|---|---|---|")
        for (x, y), rs in power.items():
            print(f"| {_num(x)} x {_num(y)} | {len(rs)} | {_counts([r['off'] for r in rs])} |"
                  f" {_range([r['full'] for r in rs], lambda v: f'{v:+.6g}')} |")
        print()
    for (x, y), rs in end.items():
        offs = [r["off"] for r in rs if isinstance(r["off"], int)]
        print(f"{_num(x)} x {_num(y)}: {len(rs)} runs, {len(rs) - len(offs)} refused by DecryptNumber,"
              f" {len(offs)} came back {_range(offs, lambda v: f'{v:+.3g}')} off.")
        print()
    if scan:
        octaves = {}
        for r in scan:
            octaves.setdefault(math.floor(r["log2"]), []).append(r)
        rel = [f / (r["a"] * r["b"]) for r in scan for f in r["full"]]
        same = sum(1 for r in scan if len(set(r["full"])) == 1)
        print(f"Products of two factors of about the same size: {len(scan)}, {same} the same in both runs;"
              f" full precision less the product, over the product: {min(rel):.3g} to {max(rel):.3g}.")
        print()
        print("| octave | products | full precision less the product | the same in units in the last place |"
              " products DecryptNumber gave exactly (both runs) |")
        print("|---|---|---|---|---|")
        for k, rs in sorted(octaves.items()):
            errs = [f for r in rs for f in r["full"]]
            ulps = [f / 2.0 ** (math.frexp(float(r["a"] * r["b"]))[1] - 53) for r in rs for f in r["full"]]
            exact_products = sum(1 for r in rs if all(o == 0 for o in r["off"]))
            print(f"| 2^{k} | {len(rs)} | {_range(errs, lambda v: f'{v:.4g}')} | {_range(ulps, lambda v: f'{v:.2f}')} |"
                  f" {exact_products} |")
        print()


def summary_rounding(pairs, draws):
    if pairs:
        print("| band | product | runs | exact | one too large in magnitude | otherwise |")
        print("|---|---|---|---|---|---|")
        for (band, x, y), rs in pairs.items():
            sign = 1 if x * y > 0 else -1
            offs = [r["off"] for r in rs]
            exact_n = offs.count(0)
            large = offs.count(sign)
            other = [o for o in offs if o not in (0, sign)]
            print(f"| {band} | {_num(x)} x {_num(y)} | {len(rs)} | {exact_n} | {large} | {_counts(other) or '-'} |")
        print()
    if draws:
        print("| pairs drawn at random (factors of either sign) | pairs | exact | one too large in magnitude |"
              " one too small in magnitude | otherwise |")
        print("|---|---|---|---|---|---|")
        for band, rs in draws.items():
            large = sum(1 for r in rs if r["off"] == (1 if r["a"] * r["b"] > 0 else -1))
            small = sum(1 for r in rs if r["off"] == (-1 if r["a"] * r["b"] > 0 else 1))
            exact_n = sum(1 for r in rs if r["off"] == 0)
            print(f"| {band} | {len(rs)} | {exact_n} | {large} | {small} | {len(rs) - exact_n - large - small} |")
        print()


def summary_keys(second, bare, renewed):
    if second:
        evaluator = {r["evaluator"] for rs in second.values() for r in rs}
        print(f"After a second GenKeyPair, GenerateEvaluator: {' / '.join(sorted(evaluator))}")
        print()
        print("| set | after a second GenKeyPair | runs | right | wrong: DecryptNumber refused | wrong: a number, no error |"
              " magnitudes of the wrong values |")
        print("|---|---|---|---|---|---|---|")
        for (name, case), rs in second.items():
            right = sum(1 for r in rs if r["got"] == r["exact"])
            refused = sum(1 for r in rs if isinstance(r["got"], str))
            mags = [m for r in rs if r["got"] != r["exact"] for m in [_magnitude(r["got"])] if m is not None]
            print(f"| {name} | {case} | {len(rs)} | {right} | {refused} | {len(rs) - right - refused} |"
                  f" {_range(mags, lambda v: f'{v:.2g}')} |")
        print()
    for title, rows in (("No relinearization key, no evaluator", bare), ("Renewed", renewed)):
        if not rows:
            continue
        print(f"| set | {title} | exact | got |")
        print("|---|---|---|---|")
        for r in rows:
            print(f"| {r['set']} | {r['case']} | {r['exact']} | {r['got']} |")
        print()


def summary_slots(read, chains):
    if read:
        print("| set | polynomial | runs | slots | first slot | the other slots |")
        print("|---|---|---|---|---|---|")
        for (name, x, step), rs in read.items():
            first = [r["first"] for r in rs]
            others = [v for r in rs for v in r["others"]]
            print(f"| {name} | {step} at a fresh {x} | {len(rs)} | {rs[0]['slots']} | {_range(first, lambda v: f'{v:.12g}')} |"
                  f" {_range(others, lambda v: f'{v:.12g}')} |")
        print()
    if chains:
        print("| set | steps | exact | runs | right | decrypted: runs | largest error over the exact value |")
        print("|---|---|---|---|---|---|---|")
        for (name, steps, want), rs in chains.items():
            got = [r["got"] for r in rs]
            rel = [abs(g - want) / abs(want) for g in got if isinstance(g, int)]
            largest = f"{max(rel):.2g}" if rel else "-"
            numbers = [g for g in got if isinstance(g, int)]
            # A handful of distinct values are listed, more as their range.
            seen = _counts(got) if len(set(numbers)) <= 3 else \
                _range(numbers, str) + (f", refused: {len(got) - len(numbers)}" if len(numbers) < len(got) else "")
            print(f"| {name} | {steps} | {_num(want) if abs(want) >= 2**40 else want} | {len(rs)} | {got.count(want)} |"
                  f" {seen} | {largest} |")
        print()


def summary_default(grid, sig, wrap, chosen):
    e = lambda v: f"{v:.1e}"
    print("| x | polynomial | degrees (level) | runs | error / abs(x)^d, full precision | the same, rounded by DecryptNumber |")
    print("|---|---|---|---|---|---|")
    for x in (2, 3, 10):
        for poly in ("power", "ones"):
            for lo, hi, level in BANDS:
                rs = [r for d in range(lo, hi + 1) for r in grid.get((x, poly, d), [])]
                if not rs:
                    continue
                full = [abs(r["full"] - r["exact"]) / x ** r["d"] for r in rs]
                rounded = [abs(r["rounded"] - r["exact"]) / x ** r["d"] for r in rs if isinstance(r["rounded"], int)]
                ds = sorted({r["d"] for r in rs})
                name = "x^d" if poly == "power" else "1 + x + ... + x^d"
                print(f"| {x} | {name} | {ds[0]}-{ds[-1]} ({level}) | {len(rs)} | {_range(full, e)} | {_range(rounded, e)} |")
    print()
    print("| x | polynomial's value | 1000 sigmoid(x) | decrypted less the polynomial's value | decrypted, full precision |")
    print("|---|---|---|---|---|")
    for x, rs in sorted(sig.items()):
        errs = [r["full"] - r["plain"] for r in rs]
        print(f"| {x} | {rs[0]['plain']:.4f} | {rs[0]['sigmoid']:.4f} | {_range(errs, lambda v: f'{v:+.3g}')} |"
              f" {_range([r['full'] for r in rs], lambda v: f'{v:.6g}')} |")
    print()
    print("| result | exact value | level, scale | what the level holds | decrypted, full precision | runs | DecryptNumber: errors | DecryptNumber: wrong numbers in range, no error |")
    print("|---|---|---|---|---|---|---|---|")
    for (poly, d, x), rs in sorted(wrap.items(), key=lambda kv: (kv[0][0] == "product", kv[1][0]["exact"])):
        silent = [r["rounded"] for r in rs if not isinstance(r["rounded"], str)]
        name = {"power": f"x^{d} at {x}", "ones": f"1 + x + ... + x^{d} at {x}",
                "product": f"x^{d} at {x} times a fresh 1"}[poly]
        level = next(lv for lo, hi, lv in BANDS if lo <= d <= hi)
        scale = 90 if poly == "product" else chosen["LogDefaultScale"]
        holds = math.log2(math.prod(chosen["Q"][:level + 1]) * 2 ** chosen["LogN"] / 4) - scale
        mags = [math.log2(abs(r["full"])) for r in rs if r["full"]]
        print(f"| {name} | {rs[0]['exact']:.3g} | {level}, 2^{scale} | 2^{holds:.1f} | 2^{min(mags):.1f} to 2^{max(mags):.1f} |"
              f" {len(rs)} | {len(rs) - len(silent)} | {len(silent)}{': ' + ', '.join(f'{v:.3g}' for v in silent) if silent else ''} |")


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] == "--summary" and len(sys.argv) != 3:
        print(f"usage: python3 {sys.argv[0]} <path of libmorvel.so> [runs [grid|sigmoid|wrap|floor|products|rounding|keys|slots ...]] > results.jsonl\n"
              f"       python3 {sys.argv[0]} --summary results.jsonl", file=sys.stderr)
        sys.exit(2)
    if sys.argv[1] == "--summary":
        summary(sys.argv[2])
    else:
        measure(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 6, sys.argv[3:] or ("grid", "sigmoid", "wrap"))

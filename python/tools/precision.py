"""Measures the precision of PolynomialEvaluation at the default parameter set,
and near the noise floor at LogN 10, the figures of docs/limits.md
("Polynomial evaluation", "Precision").

    python3 python/tools/precision.py <path of libmorvel.so> [runs [grid|sigmoid|wrap|floor ...]] > results.jsonl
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


BANDS = ((2, 3, 4), (4, 7, 3), (8, 15, 2), (16, 31, 1), (32, 63, 0))  # degrees, the result's level


def _range(values, fmt):
    return f"{fmt(min(values))} to {fmt(max(values))}" if values else "-"


def summary(path):
    """Markdown tables of a measurement's lines."""
    grid, sig, wrap, chosen, near = {}, {}, {}, {}, {}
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
    if grid or sig or wrap:
        summary_default(grid, sig, wrap, chosen)
    if near:
        if grid or sig or wrap:
            print()
        summary_floor(near, chosen)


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
        print(f"usage: python3 {sys.argv[0]} <path of libmorvel.so> [runs [grid|sigmoid|wrap|floor ...]] > results.jsonl\n"
              f"       python3 {sys.argv[0]} --summary results.jsonl", file=sys.stderr)
        sys.exit(2)
    if sys.argv[1] == "--summary":
        summary(sys.argv[2])
    else:
        measure(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 6, sys.argv[3:] or ("grid", "sigmoid", "wrap"))

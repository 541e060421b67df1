#!/usr/bin/env python3
"""Independent model of the Laplace draws of post-processing and of the
Kaplan-Meier and statistics intervals built on them, over the keyed-source
model of tests/lib/sampling/tools/source_model.py. The exponential variates
follow the 256-layer ziggurat of Marsaglia and Tsang, with its tables built
from their defining recurrence (float32 where the tables are float32).
Prints the known answers of postprocessing_test.cpp.
Run: python3 laplace_model.py
"""
import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'sampling', 'tools'))
from source_model import KEY, Source  # noqa: E402


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


R = 7.69711747013104972


def tables():
    m2 = 4294967296.0
    ve = 3.949659822581572e-3
    ke, we, fe = [0] * 256, [0.0] * 256, [0.0] * 256
    de = te = R
    q = ve / math.exp(-de)
    ke[0] = int((de / q) * m2)
    ke[1] = 0
    we[0] = f32(q / m2)
    we[255] = f32(de / m2)
    fe[0] = 1.0
    fe[255] = f32(math.exp(-de))
    for i in range(254, 0, -1):
        de = -math.log(ve / de + math.exp(-de))
        ke[i + 1] = int((de / te) * m2)
        te = de
        fe[i] = f32(math.exp(-de))
        we[i] = f32(de / m2)
    return ke, we, fe


KE, WE, FE = tables()


def exp_float64(s):
    while True:
        j = s.int63() >> 31
        i = j & 0xFF
        x = float(j) * WE[i]
        if j < KE[i]:
            return x
        if i == 0:
            return R - math.log(s.float64())
        u = f32(s.float64())
        if f32(FE[i] + f32(u * f32(FE[i - 1] - FE[i]))) < f32(math.exp(-x)):
            return x


def laplace(s, b):
    u = s.float64()
    sign = -1.0 if u >= 0.5 else 1.0
    return b * (sign * exp_float64(s))


def seeded(counter):
    return Source(counter.to_bytes(8, 'little'))


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def interval(draws, confidence):
    """(Min, Max) per coordinate of equal-length draws."""
    out = []
    for col in zip(*draws):
        s = sorted(col)
        k = float(len(s))
        lo = int(round_half_away(k * (0.5 * (1 - confidence))))
        hi = int(round_half_away(k * (1 - 0.5 * (1 - confidence))))
        bound = lambda i: 0.0 if i == 0 else (s[i - 1] + s[i]) / 2  # noqa: E731
        out.append((bound(lo), bound(hi)))
    return out


def km_estimator(group):
    out, s = [], 1.0
    for t in range(len(group) // 2):
        n, d = group[2 * t], group[2 * t + 1]
        if n > 0:
            s = s * (1 - d / n)
            out.append(max(min(1.0, s), 0.0))
        else:
            out.append(0.0)
    return out


def km_interval(group, draws, epsilon, confidence, counter):
    m = len(group) // 2
    events = [group[2 * t + 1] for t in range(m)]
    censored = [group[2 * t] - (group[2 * t + 2] if t + 1 < m else 0) - group[2 * t + 1] for t in range(m)]
    values = events + censored
    scale = 1 / epsilon
    src = seeded(counter)
    rows = []
    for _ in range(draws):
        noisy = [v + laplace(src, scale) for v in values]
        d, c = noisy[:m], noisy[m:]
        rebuilt, s = [0.0] * (2 * m), 0.0
        for t in range(m - 1, -1, -1):
            s = c[t] + (s + d[t])
            rebuilt[2 * t], rebuilt[2 * t + 1] = s, d[t]
        rows.append(km_estimator(rebuilt))
    return interval(rows, confidence)


def statistics_interval(values, W, draws, confidence, counter):
    """Weights are powers of two or 0 here, so the fused multiply-adds of the
    noise sums round as a product then a sum would."""
    v = len(W[0])
    rows = []
    for _ in range(draws):
        L = []
        for _ in range(v):
            L.append(laplace(seeded(counter), 1))
            counter += 1
        noisy = []
        for i, x in enumerate(values):
            noise = 0.0
            for j, w in enumerate(W[i]):
                noise = w * L[j] + noise
            noisy.append(x + noise)
        row = []
        for k in range(len(noisy) // 3):
            n, s, q = noisy[3 * k:3 * k + 3]
            row += [s / n, max(q / (n - 1) - (s * s) / (n * (n - 1)), 0.0)]
        rows.append(row)
    return interval(rows, confidence)


def main():
    s = Source(KEY)
    print('LaplaceVariate(r, 2) x6:', ', '.join(repr(laplace(s, 2)) for _ in range(6)))
    group = [100, 10, 85, 20, 60, 15, 40, 5]
    for lo, hi in km_interval(group, 40, 0.5, 0.9, 7):
        print('KM (draws 40, epsilon 0.5, confidence 0.9, Seeded(7)): {%r, %r}' % (lo, hi))
    W = [[4, 0], [2, 8], [0, 32]]
    for lo, hi in statistics_interval([20, 50, 160], W, 40, 0.9, 11):
        print('statistics (draws 40, confidence 0.9, Seeded(11)): {%r, %r}' % (lo, hi))


if __name__ == '__main__':
    main()

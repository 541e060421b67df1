#!/usr/bin/env python3
"""Regenerates tests/pelorin/ring/ring_kat_data.hpp.

An independent model of the transform tables and butterflies written from
their definitions (plain integers, no shared code with the C++ sources), and
an independent prime search and primitive-root computation.

Usage: python3 gen_ring_kat.py > ../ring_kat_data.hpp
"""
import random

M64 = (1 << 64) - 1
R = 1 << 64


def mred_lazy(x, y, q, qinv):
    p = x * y
    lo, hi = p & M64, p >> 64
    m = (lo * qinv) & M64
    return hi + q - ((m * q) >> 64)


def mred(x, y, q, qinv):
    r = mred_lazy(x, y, q, qinv)
    return r - q if r >= q else r


def bredadd(x, q):
    return x % q


def bitrev(i, bits):
    r = 0
    for _ in range(bits):
        r = (r << 1) | (i & 1)
        i >>= 1
    return r


def is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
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


def pollard(n):
    if n % 2 == 0:
        return 2
    rnd = random.Random(n)
    while True:
        c = rnd.randrange(1, n)
        f = lambda v: (v * v + c) % n
        x = y = rnd.randrange(2, n)
        d = 1
        while d == 1:
            x = f(x)
            y = f(f(y))
            d = __import__("math").gcd(abs(x - y), n)
        if d != n:
            return d


def factors(n):
    out = set()
    for p in range(2, 1000):
        while n % p == 0:
            out.add(p)
            n //= p
    stack = [n] if n > 1 else []
    while stack:
        m = stack.pop()
        if is_prime(m):
            out.add(m)
            continue
        d = pollard(m)
        stack += [d, m // d]
    return sorted(out)


def primitive_root(q):
    fs = factors(q - 1)
    g = 3
    while any(pow(g, (q - 1) // f, q) == 1 for f in fs):
        g += 1
    return g


def tables(q, nthroot):
    g = primitive_root(q)
    psi = pow(g, (q - 1) // nthroot, q)
    psi_inv = pow(psi, q - 2, q)
    half = nthroot // 2
    bits = half.bit_length() - 1
    fwd = [0] * half
    bwd = [0] * half
    for i in range(half):
        fwd[bitrev(i, bits)] = pow(psi, i, q) * R % q
        bwd[bitrev(i, bits)] = pow(psi_inv, i, q) * R % q
    ninv = pow(half, q - 2, q) * R % q
    return g, fwd, bwd, ninv


def fwd_step(u, v, w, q, qinv, reduce):
    if reduce and u >= 4 * q:
        u -= 4 * q
    t = mred_lazy(v, w, q, qinv)
    return u + t, u + 2 * q - t


def inv_step(u, v, w, q, qinv):
    x = u + v
    if x >= 2 * q:
        x -= 2 * q
    y = mred_lazy(u + 4 * q - v, w, q, qinv)
    return x, y


def ntt_std_lazy(a, q, qinv, roots):
    n = len(a)
    p = list(a)
    big = n >= 16
    logn = n.bit_length() - 1
    m, t = 1, n // 2
    while m < n:
        lm = m.bit_length() - 1
        if not big:
            red = True
        elif m == 1:
            red = False
        elif m == n // 2:
            red = True
        else:
            red = lm % 2 == 0
        for j in range(m):
            w = roots[m + j]
            for k in range(2 * t * j, 2 * t * j + t):
                p[k], p[k + t] = fwd_step(p[k], p[k + t], w, q, qinv, red)
        m *= 2
        t //= 2
    return p


def intt_std_core(a, q, qinv, roots):
    n = len(a)
    p = list(a)
    t = 1
    while t < n:
        g = n // (2 * t)
        for i in range(g):
            w = roots[g + i]
            for k in range(2 * t * i, 2 * t * i + t):
                p[k], p[k + t] = inv_step(p[k], p[k + t], w, q, qinv)
        t *= 2
    return p


def ntt_ci_lazy(a, q, qinv, roots):
    n = len(a)
    c = roots[1]
    p = [0] * n
    for j in range(1, n // 2):
        x, y = a[j], a[n - j]
        p[j] = x + 2 * q - mred_lazy(y, c, q, qinv)
        p[n - j] = y + 2 * q - mred_lazy(x, c, q, qinv)
    p[n // 2] = a[n // 2] + 2 * q - mred_lazy(a[n // 2], c, q, qinv)
    p[0] = a[0]
    big = n >= 16
    m = 2
    while m <= n:
        t = n // m
        lm = m.bit_length() - 1
        red = True if not big else (lm % 2 == 0)
        for j in range(m // 2):
            w = roots[m + j]
            for k in range(2 * t * j, 2 * t * j + t):
                p[k], p[k + t] = fwd_step(p[k], p[k + t], w, q, qinv, red)
        m *= 2
    return p


def intt_ci_core(a, q, qinv, roots):
    n = len(a)
    p = list(a)
    t = 1
    while t < n:
        g = n // (2 * t)
        for i in range(g):
            w = roots[2 * g + i]
            for k in range(2 * t * i, 2 * t * i + t):
                p[k], p[k + t] = inv_step(p[k], p[k + t], w, q, qinv)
        t *= 2
    c = roots[1]
    for j in range(1, n // 2):
        x, y = p[j], p[n - j]
        p[j] = x + 2 * q - mred_lazy(y, c, q, qinv)
        p[n - j] = y + 2 * q - mred_lazy(x, c, q, qinv)
    p[n // 2] = p[n // 2] + 2 * q - mred_lazy(p[n // 2], c, q, qinv)
    x = 2 * p[0]
    p[0] = x - q if x >= q else x
    return p


def transforms(kind, q, n, a_fwd, a_inv):
    nthroot = 2 * n if kind == "std" else 4 * n
    g, fwd, bwd, ninv = tables(q, nthroot)
    qinv = pow(q, -1, R)
    if kind == "std":
        lazy = ntt_std_lazy(a_fwd, q, qinv, fwd)
        core = intt_std_core(a_inv, q, qinv, bwd)
        ilazy = [mred(x, ninv, q, qinv) if n >= 16 else mred_lazy(x, ninv, q, qinv) for x in core]
    else:
        lazy = ntt_ci_lazy(a_fwd, q, qinv, fwd)
        core = intt_ci_core(a_inv, q, qinv, bwd)
        ilazy = [mred_lazy(x, ninv, q, qinv) for x in core]
    full = [bredadd(x, q) for x in lazy]
    ifull = [mred(x, ninv, q, qinv) for x in core]
    return lazy, full, ilazy, ifull


def test_input(n, seed, bound):
    # Same formula in the C++ test: x_i = (i*0x9E3779B97F4A7C15 + seed*0xD1B54A32D192ED03) mod 2^64,
    # then xor-shift mixed and reduced modulo bound.
    out = []
    for i in range(n):
        x = (i * 0x9E3779B97F4A7C15 + seed * 0xD1B54A32D192ED03) & M64
        x ^= x >> 29
        x = (x * 0xBF58476D1CE4E5B9) & M64
        x ^= x >> 32
        out.append(x % bound)
    return out


def schoolbook_check(q, n, a, b, prod):
    c = [0] * n
    for i in range(n):
        for j in range(n):
            k = i + j
            if k < n:
                c[k] += a[i] * b[j]
            else:
                c[k - n] -= a[i] * b[j]
    assert [x % q for x in c] == prod


def emit_array(name, vals):
    body = ", ".join("0x%xULL" % v for v in vals)
    return "inline constexpr uint64_t %s[] = {%s};" % (name, body)


def main():
    lines = ["#pragma once",
             "// Generated by tools/gen_ring_kat.py (independent model of the transform,",
             "// prime search and primitive roots). Do not edit by hand.",
             "#include <cstdint>", "",
             "namespace ring_kat {", ""]
    Q61 = 0x1fffffffffe00001
    cases = []
    for kind in ("std", "ci"):
        for n in (8, 16, 32, 64):
            for q in (97, 7681, Q61):
                nthroot = 2 * n if kind == "std" else 4 * n
                if (q - 1) % nthroot:
                    continue
                name = "%s_%d_%d" % (kind, n, q.bit_length())
                a_fwd = test_input(n, 1, 4 * q)
                a_inv = test_input(n, 2, 2 * q)
                lazy, full, ilazy, ifull = transforms(kind, q, n, a_fwd, a_inv)
                # Consistency of the model itself: inverse(forward) is the identity.
                _, f2, _, _ = transforms(kind, q, n, [x % q for x in a_fwd], [0] * n)
                _, _, _, back = transforms(kind, q, n, [0] * n, f2)
                assert back == [x % q for x in a_fwd], name
                lines.append(emit_array(name + "_lazy", lazy))
                lines.append(emit_array(name + "_full", full))
                lines.append(emit_array(name + "_ilazy", ilazy))
                lines.append(emit_array(name + "_ifull", ifull))
                cases.append((kind, n, q, name))
    lines.append("")
    lines.append("struct NTTCase { bool conjugateInvariant; int N; uint64_t q; const uint64_t* lazy; const uint64_t* full;")
    lines.append("                 const uint64_t* ilazy; const uint64_t* ifull; const char* name; };")
    lines.append("inline constexpr NTTCase kNTTCases[] = {")
    for kind, n, q, name in cases:
        lines.append('    {%s, %d, 0x%xULL, %s_lazy, %s_full, %s_ilazy, %s_ifull, "%s"},' % (
            "true" if kind == "ci" else "false", n, q, name, name, name, name, name))
    lines.append("};")
    lines.append("")

    # Schoolbook check of the model's product through the transform (standard ring).
    q, n = Q61, 32
    g, fwd, bwd, ninv = tables(q, 2 * n)
    a, b = test_input(n, 3, q), test_input(n, 4, q)
    qinv = pow(q, -1, R)
    fa = [x % q for x in ntt_std_lazy(a, q, qinv, fwd)]
    fb = [x % q for x in ntt_std_lazy(b, q, qinv, fwd)]
    prod = [x * y % q for x, y in zip(fa, fb)]
    core = intt_std_core(prod, q, qinv, bwd)
    schoolbook_check(q, n, a, b, [mred(x, ninv, q, qinv) for x in core])

    # Prime sequences and their primitive roots.
    def gen(size, nthroot):
        return {"size": size, "next": (1 << size) + 1, "prev": (1 << size) + 1 - nthroot, "nth": nthroot}

    import math

    def downstream(size, nthroot, k):
        out = []
        p = (1 << size) + 1 - nthroot
        while len(out) < k:
            assert size - math.log2(float(p)) < 0.5
            if is_prime(p):
                out.append(p)
            p -= nthroot
        return out

    def alternating(size, nthroot, k):
        # The pass structure of the generator: a call tests the next upward
        # candidate, then the next downward one, and repeats; it returns at
        # the first prime, so after an upward prime the next call starts with
        # the following upward candidate.
        base = (1 << size) + 1
        up, down, up_open, down_open = base, base - nthroot, True, True
        adm_up = lambda p: math.log2(float(p)) - size < 0.5
        adm_down = lambda p: size - math.log2(float(p)) < 0.5 and p >= nthroot
        out = []
        while len(out) < k:
            u, d, uo, do = up, down, up_open, down_open
            while True:
                assert uo or do
                if uo:
                    if adm_up(u):
                        if is_prime(u):
                            out.append(u)
                            up, down, up_open, down_open = u + nthroot, d, True, do
                            break
                        u += nthroot
                    else:
                        uo = False
                if do:
                    if adm_down(d):
                        if is_prime(d):
                            out.append(d)
                            up, down, up_open, down_open = u, d - nthroot, uo, True
                            break
                        d -= nthroot
                    else:
                        do = False
        return out

    seqs = [("kDown61", downstream(61, 1 << 17, 6)),
            ("kAlt55", alternating(55, 1 << 16, 6)),
            ("kAlt40", alternating(40, 1 << 15, 6)),
            ("kAlt30", alternating(30, 1 << 12, 12))]
    for name, ps in seqs:
        lines.append(emit_array(name, ps))
        lines.append(emit_array(name + "Roots", [primitive_root(p) for p in ps]))
    lines.append("")
    lines.append("}  // namespace ring_kat")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

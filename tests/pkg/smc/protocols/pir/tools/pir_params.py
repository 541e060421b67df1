#!/usr/bin/env python3
"""Independent figures of the two retrieval presets (stdlib only): the primes
1 mod 2N counted down from 2^bits + 1 - 2N, the digit counts of the
decompositions, the size classes and the polynomial byte size. The values
printed are the ones parameters_test.cpp expects.
Run: python3 pir_params.py"""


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


def primes_down(bits, nth_root, count):
    c = (1 << bits) + 1 - nth_root
    out = []
    while len(out) < count:
        if is_prime(c):
            out.append(c)
        c -= nth_root
    return out


def var_size(b):
    return 0 if b > 32 else (1 if b >= 29 else 2)


def figures(name, logn, logq0, logq1, decomp_l, decomp_dk, decomp_ex):
    n = 1 << logn
    if logq0 == logq1:
        q0, q1 = primes_down(logq0, 2 * n, 2)
    else:
        q0 = primes_down(logq0, 2 * n, 1)[0]
        q1 = primes_down(logq1, 2 * n, 1)[0]
    b = max(q0, q1).bit_length()
    ceil = lambda a, d: -(-a // d)
    print(f'{name}: N={n} q0={q0} ({q0.bit_length()} bits) q1={q1} ({q1.bit_length()} bits)')
    print(f'  decompBITL={ceil(b, decomp_l)} decompBITDK={ceil(b, decomp_dk)} decompBITExtract={ceil(b, decomp_ex)}')
    print(f'  q0VarSize={var_size(q0.bit_length())} q1VarSize={var_size(q1.bit_length())}'
          f' maskL={(1 << decomp_l) - 1} polySize={8 + 2 * (8 + 8 * n)}')


if __name__ == "__main__":
    figures('N12Q112', 12, 56, 56, 19, 19, 8)
    figures('N11Q54', 11, 32, 22, 8, 8, 4)
    # The small set of the tests.
    figures('small', 5, 30, 20, 8, 8, 4)

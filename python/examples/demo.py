"""The typical exchange through libmorvel from Python.

    python3 python/examples/demo.py <path of libmorvel.so> [<csv file>]

Parameters -> operator -> keys -> encrypt a CSV matrix -> decrypt it and
compare with the original -> add and multiply encrypted numbers.
"""

import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import morvel  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def rows_of(text):
    return [[float(v) for v in line.split(",")] for line in text.split("\n") if line]


def main():
    if len(sys.argv) not in (2, 3):
        print(f"usage: python3 {sys.argv[0]} <path of libmorvel.so> [<csv file>]", file=sys.stderr)
        return 2
    lib = morvel.Library(sys.argv[1])
    path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "sample.csv")

    t = time.perf_counter()
    params = lib.call("NewPolynomialCkksParams")
    literal = json.loads(base64.urlsafe_b64decode(params))
    print(f"parameters: N = 2^{literal['LogN']}, {len(literal['Q'])} moduli q, {len(literal['P'])} moduli p "
          f"({len(params)} characters of base64url)")
    op = lib.new_operator(params)
    print(f"operator:   {op}")
    lib.op("GenKeyPair", op)
    lib.op("GenRelinearizationKey", op)
    print(lib.op("InstantiateScheme", op))
    pk = lib.decode_base64url(lib.op("GetPublicKeyB64", op))
    rlk = lib.op("GetRelinearizationKeyBytes", op)
    print(f"keys:       public key {len(pk)} bytes, relinearization key {len(rlk)} bytes "
          f"({time.perf_counter() - t:.2f} s)")

    with open(path) as f:
        text = f.read()
    header, *lines = text.strip().split("\n")
    original = rows_of("\n".join(lines))
    t = time.perf_counter()
    table = lib.encrypt_float_matrix(op, text)
    t_enc = time.perf_counter() - t
    t = time.perf_counter()
    decrypted = rows_of(lib.decrypt_cipher_table(op, table))
    t_dec = time.perf_counter() - t
    print(f"\n{os.path.basename(path)}: {len(original)} rows ({header}), {len(text)} bytes of CSV")
    print(f"cipher table: {len(table)} bytes; encrypted in {t_enc:.2f} s, decrypted in {t_dec:.2f} s")
    print("first rows, original | decrypted:")
    for row, back in list(zip(original, decrypted))[:4]:
        print("  " + ", ".join(f"{v:g}" for v in row) + "  |  " + ", ".join(f"{v:.9f}" for v in back))
    worst = max(abs(a - b) for ra, rb in zip(original, decrypted) for a, b in zip(ra, rb))
    print(f"largest error over {sum(len(r) for r in original)} values: {worst:.3e}")

    a, b = 1234, -56
    ca, cb = lib.encrypt_number(op, a), lib.encrypt_number(op, b)
    total = lib.decrypt_number(op, lib.add(op, ca, cb))
    product = lib.decrypt_number(op, lib.multiply(op, ca, cb))
    poly = lib.decrypt_number(op, lib.polynomial_evaluation(op, "1,2,3", lib.encrypt_number(op, 2)))
    print(f"\nnumbers: one ciphertext is {len(ca)} bytes")
    print(f"  {a} + ({b}) = {total}   (expected {a + b})")
    print(f"  {a} * ({b}) = {product}   (expected {a * b})")
    print(f"  1 + 2x + 3x^2 at x = 2 is {poly}   (expected 17)")
    ok = total == a + b and product == a * b and poly == 17 and worst < 1e-6
    print("\nall results as expected" if ok else "\nUNEXPECTED RESULTS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""The typical exchange through libmorvel from Python.

    python3 python/examples/demo.py <path of libmorvel.so> [<csv file>]

Parameters -> operator -> keys -> encrypt a CSV matrix -> decrypt it and
compare with the original -> add and multiply encrypted numbers.

The CSV file (sample.csv beside this script by default) holds a header line,
then rows of numbers separated by "," (as Python's float() reads them, bare:
no quotes). A file that cannot be read as such is refused before any key is
made, with one line naming the file, the row and column (counted from 1 as a
spreadsheet counts them, the header being row 1) and what is wrong, and exit
status 1.
"""

import base64
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import morvel  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class CsvError(Exception):
    """What makes a CSV file unreadable, as one line."""


def rows_of(text):
    return [[float(v) for v in line.split(",")] for line in text.split("\n") if line]


def quoted(cell):
    return repr(cell if len(cell) <= 40 else cell[:40] + "...")


def number(cell, row, column):
    """The number of a CSV cell, else a CsvError naming its place."""
    place = f"row {row}, column {column}"
    if not cell.strip():
        raise CsvError(f"{place}: the cell is empty")
    try:
        return float(cell)
    except ValueError:
        pass
    if '"' in cell or "'" in cell:
        why = "the number is quoted (write it bare)"
    elif ";" in cell or "\t" in cell:
        why = 'cells are separated by "," here, not ";" or tabs'
    else:
        why = "not a number"
    raise CsvError(f"{place}: {quoted(cell)}: {why}")


def read_csv(path):
    """(the file's text, its header, its rows of numbers), else a CsvError."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError as e:
        raise CsvError(f"not UTF-8 text (byte {e.start})") from None
    except OSError as e:
        raise CsvError(f"cannot read it: {e.strerror or e}") from None
    # The header is the first line that holds more than blanks; the rows are
    # the lines after it, but for empty ones, up to the trailing blanks.
    lines = text.rstrip().split("\n")
    first = next((n for n, line in enumerate(lines) if line.strip()), len(lines))
    header = lines[first].strip() if first < len(lines) else ""
    rows = [[number(cell, n, k) for k, cell in enumerate(line.split(","), 1)]
            for n, line in enumerate(lines[first + 1:], first + 2) if line.rstrip("\r")]
    if not rows:
        raise CsvError("no rows of numbers after the header line")
    return text, header, rows


def main():
    if len(sys.argv) not in (2, 3):
        print(f"usage: python3 {sys.argv[0]} <path of libmorvel.so> [<csv file>]", file=sys.stderr)
        return 2
    path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "sample.csv")
    try:
        text, header, original = read_csv(path)
    except CsvError as e:
        print(f"{os.path.basename(sys.argv[0])}: {path}: {e}", file=sys.stderr)
        return 1
    lib = morvel.Library(sys.argv[1])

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

    t = time.perf_counter()
    try:
        table = lib.encrypt_float_matrix(op, text)
    except morvel.MorvelError as e:
        print(f"{os.path.basename(sys.argv[0])}: {path}: the library refused it: {e}", file=sys.stderr)
        return 1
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

"""Private retrieval through libmorvel from Python: one record of a database
held by the platform, fetched without telling the platform which.

    python3 python/examples/pir.py <path of libmorvel.so>

What NewPIRContext takes, and where it comes from: the platform that holds
the database publishes two things, each handed over as base64url text.

- The database parameters: the JSON of the retrieval parameters, the ten
  fields of one of the two presets (N11Q54 below, or N12Q112) followed by the
  layout of the database (L x D^K entries, ObjectSize coefficients per
  object) and the names of the 16-bit values each record carries.
- The key index: the key of every record reduced to the first 8 bytes of
  its BLAKE3 hash, read as a little-endian 64-bit word; the words back to
  back, in any order. A record's position is the rank of its hash among them.

The client then sends the platform the evaluation keys (once per context)
and one encrypted query per lookup, and decrypts the platform's answer.
"""

import base64
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import morvel  # noqa: E402

# The database parameters as the platform sends them: the N11Q54 preset, a
# database of L x D^K = 4 x 2 entries of one object of 2048 chunks of 8 bits,
# each record two values.
PARAMETERS = {
    "LogN": 11, "LogQ0": 32, "LogQ1": 22, "H": 120, "ChunkSize": 8, "DecompL": 8, "DecompDK": 8,
    "DecompExtract": 4, "QuantizeAfterEvalc0": True, "QuantizeAfterEvalc1": True,
    "L": 4, "D": 2, "K": 1, "ObjectSize": 2048, "ValueNames": ["age", "visits"],
}

# The key index as the platform sends it: the hashes of the keys "alice",
# "bob" and "carol" (first 8 bytes of BLAKE3 of the key text).
KEY_HASHES = {"alice": "71b278f3dc434447", "bob": "e476f1b379438de7", "carol": "aa9d603439c50c73"}

# q0 of the N11Q54 preset: the largest prime below 2^32 that is 1 modulo 2N.
Q0 = 4294955009


def b64(data):
    return base64.urlsafe_b64encode(data).decode()


def platform_answer(record):
    """Stands in for the platform's answer for this example: the answer's form
    around the simplest valid ciphertext, (b, a) = (the encoded record, 0),
    which decrypts to the record under any secret key. The real answer is the
    platform's evaluation of the query over its database."""
    n = 1 << PARAMETERS["LogN"]
    chunk = PARAMETERS["ChunkSize"]
    # The record's values, 16 bits each, the last one lowest, cut into chunks
    # (lowest first), each chunk c held as the coefficient round(c * q0 / 2^(chunk + 1)).
    whole = 0
    for value in record:
        whole = (whole << 16) | value
    chunks = [(whole >> (chunk * i)) & ((1 << chunk) - 1) for i in range(n)]
    b = [round(c * (Q0 / 2 ** (chunk + 1))) for c in chunks]
    a = [0] * n

    def polynomial(row):  # one row modulo q0: row count, row length, coefficients
        return struct.pack(f"<QQ{n}Q", 1, n, *row)

    response = struct.pack("<Q", 1) + polynomial(b) + polynomial(a)  # one ciphertext
    body = b"\x5a" + struct.pack(">I", len(response)) + response  # CBOR byte string
    return struct.pack("<Q", len(body)) + body  # length frame


def main():
    if len(sys.argv) != 2:
        print(f"usage: python3 {sys.argv[0]} <path of libmorvel.so>", file=sys.stderr)
        return 2
    lib = morvel.Library(sys.argv[1])
    index = b"".join(bytes.fromhex(h) for h in KEY_HASHES.values())
    ctx = lib.call("NewPIRContext", b64(json.dumps(PARAMETERS).encode()).encode(), b64(index).encode())
    print(f"context:    {ctx} ({len(KEY_HASHES)} keys in the index)")

    keys = lib.call("GetPIREvaluationKeyBytes", ctx.encode())  # sent to the platform once
    query = lib.call("EncryptPIRQuery", ctx.encode(), b"bob")  # sent to the platform per lookup
    print(f"to the platform: evaluation keys {len(keys)} bytes, query for 'bob' {len(query)} bytes")
    try:
        lib.call("EncryptPIRQuery", ctx.encode(), b"dave")
        print("UNEXPECTED: a query for a key outside the index")
        return 1
    except morvel.MorvelError as e:
        print(f"a key outside the index: {e.message}")

    answer = platform_answer([41, 300])
    text = bytes(lib.call("DecryptPIRResult", ctx.encode(), answer, len(answer))).decode()
    print(f"answer:     {len(answer)} bytes, decrypted to {text!r}")
    ok = text == "age,visits\n41,300\n"
    print("all results as expected" if ok else "UNEXPECTED RESULTS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

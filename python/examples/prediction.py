"""Regression prediction through libmorvel from Python: the client encrypts
its data set for a model that the platform holds, the platform evaluates the
model on the ciphertexts, the client decrypts the predictions.

    python3 python/examples/prediction.py <path of libmorvel.so>

What EncryptPredictionDataset takes: the operator (keys of the model's CKKS
parameters), the CSV rows (one sample per row, one value per feature), and
the model parameters as the platform sends them, as base64url text of their
binary frame. The frame's integers are unsigned 64-bit BIG-endian:

    length a | the model's CKKS parameters (JSON, a bytes)
    length d | the prediction parameters (JSON, d bytes)
    count m  | m feature means (IEEE 754 doubles, big-endian)
    count s  | s feature standard deviations (the same)

The base64url text of the CKKS parameters alone (NewTestPredictionParams, for
instance) is not such a frame and is refused.
"""

import base64
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import morvel  # noqa: E402

FEATURES, CLASSES = 4, 3
SAMPLES = [[1, 2, 3, 4], [0.5, -1, 2, 0], [10, 20, 30, 40]]


def model_frame(ckks_json, means=(), deviations=()):
    """The binary model-parameter frame: an identity model (no activation)
    over the given CKKS parameters, without standardisation."""
    prediction = json.dumps({
        "ActivationParams": {"ActivationType": 0, "A": 0, "B": 0, "Deg": 0}, "MinLogSlots": 0,
        "Features": FEATURES, "Classes": CLASSES, "Compressed": False,
        "Standardization": False, "Normalization": False,
    }).encode()
    return (struct.pack(">Q", len(ckks_json)) + ckks_json + struct.pack(">Q", len(prediction)) + prediction
            + struct.pack(f">Q{len(means)}d", len(means), *means)
            + struct.pack(f">Q{len(deviations)}d", len(deviations), *deviations))


def split_dataset(block):
    """The ciphertexts of an encrypted data set, by batch row: samples, rows,
    then per row the number of ciphertexts (one per feature) and their bytes.
    Every ciphertext of one data set has the same size."""
    samples, rows = struct.unpack_from("<QQ", block)
    size = (len(block) - 16 - 8 * rows) // (rows * FEATURES)
    out, at = [], 16
    for _ in range(rows):
        (count,) = struct.unpack_from("<Q", block, at)
        at += 8
        out.append([bytes(block[at + k * size:at + (k + 1) * size]) for k in range(count)])
        at += count * size
    return samples, out


def platform_prediction(lib, op, samples, rows):
    """Stands in for the platform for this example: a model whose every
    class output is the sum of the sample's features, computed on the
    ciphertexts with Add (a feature's values sit in every class block, so the
    sum lands in each). The record: predictions 1, labels 0, then the
    prediction in a length frame (samples, classes, its ciphertexts)."""
    outputs = []
    for features in rows:
        total = features[0]
        for ct in features[1:]:
            total = lib.add(op, total, ct)
        outputs.append(bytes(total))
    prediction = struct.pack("<QQQ", samples, CLASSES, len(outputs)) + b"".join(outputs)
    return struct.pack("<QQ", 1, 0) + struct.pack("<Q", len(prediction)) + prediction


def main():
    if len(sys.argv) != 2:
        print(f"usage: python3 {sys.argv[0]} <path of libmorvel.so>", file=sys.stderr)
        return 2
    lib = morvel.Library(sys.argv[1])
    ckks_b64 = lib.call("NewTestPredictionParams")  # the model's CKKS parameters
    op = lib.new_operator(ckks_b64)
    # EncryptPredictionDataset encrypts under the operator's current secret
    # key; DecryptPredictionResult decrypts with its decryptor, which keeps
    # the key it was made with: make it after every GenKeyPair. The
    # platform's additions (Add, below) need no key.
    lib.op("GenKeyPair", op)
    lib.op("GenerateDecryptor", op)

    model = base64.urlsafe_b64encode(model_frame(base64.urlsafe_b64decode(ckks_b64))).decode()
    csv = ("f0,f1,f2,f3\n" + "\n".join(",".join(str(v) for v in row) for row in SAMPLES)).encode()
    try:
        lib.call("EncryptPredictionDataset", op.encode(), csv, len(csv), ckks_b64.encode(), 1)
        print("UNEXPECTED: CKKS parameters taken for a model frame")
        return 1
    except morvel.MorvelError as e:
        print(f"the CKKS parameters alone are refused: {e.message}")
    dataset = lib.call("EncryptPredictionDataset", op.encode(), csv, len(csv), model.encode(), 1)
    samples, rows = split_dataset(dataset)
    print(f"data set:    {samples} samples of {FEATURES} features, {len(dataset)} bytes "
          f"({len(rows)} batch of {len(rows[0])} ciphertexts)")

    record = platform_prediction(lib, op, samples, rows)
    text = bytes(lib.call("DecryptPredictionResult", op.encode(), record, len(record))).decode()
    got = [[float(v) for v in line.split(",")] for line in text.splitlines()]
    want = [[float(sum(row))] * CLASSES for row in SAMPLES]
    for row, out in zip(SAMPLES, got):
        print(f"  features {row} -> outputs " + ", ".join(f"{v:.6f}" for v in out))
    worst = max(abs(a - b) for ra, rb in zip(got, want) for a, b in zip(ra, rb))
    ok = len(got) == len(want) and all(len(r) == CLASSES for r in got) and worst < 1e-3
    print(f"largest error {worst:.3e}")
    print("all results as expected" if ok else "UNEXPECTED RESULTS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

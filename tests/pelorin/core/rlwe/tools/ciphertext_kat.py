#!/usr/bin/env python3
"""Expected byte forms for element_test.cpp and cipher_vector_test.cpp, laid
out from the format description with struct, independently of the C++ code.

Ciphertext: degree 1, level 0, N = 16, scale 2^40, LogDimensions (0, 3),
IsBatched and IsNTT set; polynomial 0 holds k + 1, polynomial 1 holds 100 + k.
Printed for both flavours (decimal scale texts / hexadecimal ones without the
IsBitReversed member)."""
import struct

ZEROS = "0" * 39


def scale_json(flavour32):
    if flavour32:
        value, mod = "0x1." + ZEROS + "p+40", "0x0." + ZEROS + "p+00"
    else:
        value, mod = "1.099511627776" + "0" * 27 + "e+12", "0." + ZEROS + "e+00"
    return '{"Value":"%s","Mod":"%s"}' % (value, mod)


def flag(b):
    return "0x%02x" % b


def metadata(flavour32, scale=True, batched=1, rows=0, cols=3, ntt=1, mont=0):
    s = scale_json(flavour32) if scale else None
    pt = '{"Scale":' + s + ',"IsBatched":"' + flag(batched) + '"'
    if not flavour32:
        pt += ',"IsBitReversed":"' + flag(0) + '"'
    pt += ',"LogDimensions":["' + flag(rows & 0xFF) + '","' + flag(cols & 0xFF) + '"]}'
    ct = '{"IsNTT":"' + flag(ntt) + '","IsMontgomery":"' + flag(mont) + '"}'
    return ('{"PlaintextMetaData":' + pt + ',"CiphertextMetaData":' + ct + "}").encode()


def poly(rows):
    out = struct.pack("<Q", len(rows))
    for r in rows:
        out += struct.pack("<Q", len(r)) + struct.pack("<%dQ" % len(r), *r)
    return out


def ciphertext(flavour32):
    md = metadata(flavour32)
    assert len(md) == (258 if flavour32 else 277), len(md)
    polys = [poly([[k + 1 for k in range(16)]]), poly([[100 + k for k in range(16)]])]
    return b"\x01" + md + struct.pack("<Q", len(polys)) + b"".join(polys)


def cipher_vector_meta(vals, method=0, spacing=0):
    n = len(vals)
    return struct.pack("<HQ", 26 + 8 * n, n) + struct.pack("<%dq" % n, *vals) + struct.pack("<qq", method, spacing)


if __name__ == "__main__":
    for f32 in (False, True):
        ct = ciphertext(f32)
        print("flavour32" if f32 else "flavour64", len(ct))
        print(ct.hex())
    # Cipher table of two rows: row 0 = one ciphertext (above) with
    # ValPerCT [5], PackingMethod 0, PackingSpacing 0; row 1 empty.
    for f32 in (False, True):
        row0 = cipher_vector_meta([5]) + struct.pack("<Q", 1) + ciphertext(f32)
        row1 = cipher_vector_meta([]) + struct.pack("<Q", 0)
        table = struct.pack("<Q", 2) + row0 + row1
        print("table32" if f32 else "table64", len(table))
        print(table.hex())
    print("meta3", cipher_vector_meta([7, -1, 8], method=-2, spacing=3).hex())

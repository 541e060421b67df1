#!/usr/bin/env python3
"""Independent model of the keyed stream (BLAKE2Xb, output length left open)
and of the uniform samplers that read it, used to produce the known-answer
values of sampler_uniform_test.cpp and ringqp/sampler_test.cpp.

Both flavours are modelled: the main one (1024-byte blocks, level views share
the read position) and the 32-bit one (max(N, 1024)-byte buffer exhausted at
N bytes, level views copy the read position).
Run: python3 uniform_kat.py > ../sampler_uniform_kat.inc
"""
import hashlib
import struct

XOF_UNKNOWN = 0xFFFFFFFF


MASK64 = (1 << 64) - 1
IV = [0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
      0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179]
SIGMA = [
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
    [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
    [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4],
    [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
    [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13],
    [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
    [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11],
    [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
    [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5],
    [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0],
]


def _rotr(x, n):
    return ((x >> n) | (x << (64 - n))) & MASK64


def _compress(h, block, t, last):
    m = struct.unpack('<16Q', block)
    v = h[:] + IV[:]
    v[12] ^= t & MASK64
    v[13] ^= t >> 64
    if last:
        v[14] ^= MASK64
    for r in range(12):
        s = SIGMA[r % 10]
        for i, (a, b, c, d) in enumerate(((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                                          (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14))):
            x, y = m[s[2 * i]], m[s[2 * i + 1]]
            v[a] = (v[a] + v[b] + x) & MASK64
            v[d] = _rotr(v[d] ^ v[a], 32)
            v[c] = (v[c] + v[d]) & MASK64
            v[b] = _rotr(v[b] ^ v[c], 24)
            v[a] = (v[a] + v[b] + y) & MASK64
            v[d] = _rotr(v[d] ^ v[a], 16)
            v[c] = (v[c] + v[d]) & MASK64
            v[b] = _rotr(v[b] ^ v[c], 63)
    return [h[i] ^ v[i] ^ v[i + 8] for i in range(8)]


def blake2b(data, key=b'', digest_size=64, fanout=1, depth=1, leaf_size=0, node_offset=0, xof_length=0,
            node_depth=0, inner_size=0):
    """BLAKE2b with every field of the parameter block settable (hashlib
    refuses depth 0, which the output nodes of BLAKE2Xb use)."""
    param = struct.pack('<BBBBIIIBB14x16x16x', digest_size, len(key), fanout, depth, leaf_size,
                        node_offset, xof_length, node_depth, inner_size)
    h = [IV[i] ^ w for i, w in enumerate(struct.unpack('<8Q', param))]
    msg = (key + bytes(128 - len(key)) if key else b'') + bytes(data)
    if not msg:
        return b''.join(struct.pack('<Q', w) for w in _compress(h, bytes(128), 0, True))[:digest_size]
    t = 0
    while len(msg) > 128:
        t += 128
        h = _compress(h, msg[:128], t, False)
        msg = msg[128:]
    t += len(msg)
    h = _compress(h, msg + bytes(128 - len(msg)), t, True)
    return b''.join(struct.pack('<Q', w) for w in h)[:digest_size]


class Stream:
    def __init__(self, key):
        self.key = bytes(key)
        self.pos = 0
        self.root = blake2b(b'', key=self.key, fanout=1, depth=1, leaf_size=0, node_offset=0,
                            xof_length=XOF_UNKNOWN, node_depth=0, inner_size=0)
        self.cache = {}

    def block(self, i):
        if i not in self.cache:
            self.cache[i] = blake2b(self.root, fanout=0, depth=0, leaf_size=64, node_offset=i,
                                    xof_length=XOF_UNKNOWN, node_depth=0, inner_size=64)
        return self.cache[i]

    def read(self, n):
        out = bytearray()
        while len(out) < n:
            b = self.block(self.pos // 64)
            off = self.pos % 64
            take = min(64 - off, n - len(out))
            out += b[off:off + take]
            self.pos += take
        return bytes(out)


def mask_of(q):
    return (1 << (q - 1).bit_length()) - 1


class Buffer:
    def __init__(self, size):
        self.data = bytearray(size)
        self.ptr = 0


class Uniform:
    """One sampler over moduli[0..level] of degree n."""

    def __init__(self, stream, n, moduli, level, buf=None, i386=False):
        self.stream, self.n, self.moduli, self.level, self.i386 = stream, n, moduli, level, i386
        size = max(n, 1024) if i386 else 1024
        self.buf = buf if buf is not None else Buffer(size)

    def at_level(self, level):
        if self.i386:
            view = Buffer(0)
            view.data = self.buf.data  # same bytes (shared storage)
            view.ptr = self.buf.ptr    # copied position
            return Uniform(self.stream, self.n, self.moduli, level, view, True)
        return Uniform(self.stream, self.n, self.moduli, level, self.buf, False)

    def refill(self):
        self.buf.data[:] = self.stream.read(len(self.buf.data))
        self.buf.ptr = 0

    def read(self, old=None):
        end = self.n if self.i386 else 1024
        rows = []
        if self.buf.ptr == 0 or self.buf.ptr == end:
            self.refill()
        for i in range(self.level + 1):
            q, m = self.moduli[i], mask_of(self.moduli[i])
            row = []
            for j in range(self.n):
                while True:
                    if self.buf.ptr == end:
                        self.refill()
                    v = struct.unpack('>Q', bytes(self.buf.data[self.buf.ptr:self.buf.ptr + 8]))[0] & m
                    self.buf.ptr += 8
                    if v < q:
                        break
                if old is not None:
                    v = old[i][j] + v
                    if v >= q:
                        v -= q
                row.append(v)
            rows.append(row)
        return rows


def cpp_rows(name, rows):
    flat = [v for row in rows for v in row]
    lines = [f'  // {name}: {len(rows)} rows']
    for k in range(0, len(flat), 4):
        lines.append('  ' + ' '.join(f'{v}u,' for v in flat[k:k + 4]))
    return '\n'.join(lines)


Q3 = [12289, 1152921504606584833, 36028797017456641]
P2 = [1152921504598720513, 36028797014704129]


def sequence_case(i386):
    """Key 0..31, N = 16: full read, level-0 view, full read, view, view's
    ReadAndAdd onto the last full read's row 0, full read."""
    st = Stream(range(32))
    s = Uniform(st, 16, Q3, 2, i386=i386)
    v = s.at_level(0)
    out = []
    out.append(s.read())
    out.append(v.read())
    out.append(s.read())
    out.append(v.read())
    prev = [out[2][0]]
    out.append(v.read(old=prev))
    out.append(s.read())
    return out, st.pos


def big_case(i386):
    """Key 'pelorin' bytes, N = 2048, two rows: one full read."""
    st = Stream(b'pelorin uniform')
    s = Uniform(st, 2048, [12289, 1152921504606584833], 1, i386=i386)
    rows = s.read()
    acc = 0
    for row in rows:
        for v in row:
            acc = (acc * 1099511628211 + v) % (1 << 64)
    return rows[0][:4], rows[1][-4:], acc, st.pos


def paired_case(i386):
    """Key 0xA5 * 64, N = 16, Q = [12289], P = [P2[0]]: read Q then P; then a
    Q-only view read; then a full read."""
    st = Stream([0xA5] * 64)
    sq = Uniform(st, 16, [12289], 0, i386=i386)
    sp = Uniform(st, 16, [P2[0]], 0, i386=i386)
    first_q = sq.read()
    p_start = st.pos
    first_p = sp.read()
    vq = sq.at_level(0)
    second_q = vq.read()
    third_q = sq.read()
    third_p = sp.read()
    return first_q, first_p, p_start, second_q, third_q, third_p, st.pos


def self_check():
    """The pure BLAKE2b agrees with hashlib wherever hashlib can set the parameters."""
    for key in (b'', bytes(range(32)), bytes(range(64))):
        for data in (b'', b'abc', bytes(300)):
            a = blake2b(data, key=key, node_offset=5, xof_length=XOF_UNKNOWN, leaf_size=64, inner_size=64)
            b = hashlib.blake2b(data, key=key, node_offset=5 | (XOF_UNKNOWN << 32), leaf_size=64,
                                inner_size=64).digest()
            assert a == b


def arr(name, values):
    lines = [f'inline constexpr uint64_t {name}[] = {{']
    for k in range(0, len(values), 4):
        lines.append('    ' + ' '.join(f'{v}u,' for v in values[k:k + 4]))
    lines.append('};')
    return '\n'.join(lines)


def flat(rows):
    return [v for row in rows for v in row]


def qp_poly_bytes(q_rows, p_rows):
    """Byte form of a QP polynomial: the ring Poly form of Q, then of P."""
    out = bytearray()
    for rows in (q_rows, p_rows):
        out += struct.pack('<Q', len(rows))
        for row in rows:
            out += struct.pack('<Q', len(row))
            out += b''.join(struct.pack('<Q', v) for v in row)
    return bytes(out)


def main():
    self_check()
    out = ['// Generated by tests/pelorin/ring/tools/uniform_kat.py: do not edit.',
           '// Known answers of the uniform samplers over the keyed stream, computed by an',
           '// independent model of the stream (pure-Python BLAKE2b) and of the sampler.',
           '#pragma once',
           '#include <cstdint>',
           '',
           'namespace kat {',
           '',
           f'// Stream of the key 0, 1, ..., 31: bytes 0..15.',
           arr('kStreamHead', list(Stream(range(32)).read(16))),
           f'// Stream of the empty key: bytes 0..15.',
           arr('kStreamEmptyKeyHead', list(Stream(b'').read(16))),
           '',
           '// Moduli of the sequence case (N = 16).',
           arr('kQ3', Q3),
           arr('kP2', P2)]
    for i386 in (False, True):
        suf = '386' if i386 else 'Main'
        seq, pos = sequence_case(i386)
        out.append('')
        out.append(f'// Sequence case, {"32-bit" if i386 else "main"} flavour: key 0..31, N = 16, moduli kQ3; calls: full Read,')
        out.append('// level-0 view Read, full Read, view Read, view ReadAndAdd onto row 0 of call 2, full Read.')
        out.append(arr(f'kSeq{suf}', [v for rows in seq for v in flat(rows)]))
        out.append(f'inline constexpr uint64_t kSeqStream{suf} = {pos};')
        fq, fp, pstart, sq, tq, tp, pos = paired_case(i386)
        out.append(f'// Paired case, {"32-bit" if i386 else "main"} flavour: key 0xA5 x 64, N = 16, Q = [12289], P = [kP2[0]];')
        out.append('// Read (Q then P), a Q-only level view Read, Read.')
        out.append(arr(f'kPaired{suf}', flat(fq) + flat(fp) + flat(sq) + flat(tq) + flat(tp)))
        out.append(f'inline constexpr uint64_t kPairedPStart{suf} = {pstart};')
        out.append(f'inline constexpr uint64_t kPairedStream{suf} = {pos};')
    head, tail, acc, pos = big_case(False)
    out.append('')
    out.append('// Big case (both flavours): key "pelorin uniform", N = 2048, moduli 12289 and kQ3[1], one Read.')
    out.append(arr('kBigRow0Head', head))
    out.append(arr('kBigRow1Tail', tail))
    out.append(f'inline constexpr uint64_t kBigHash = {acc}u;  // h = h * 1099511628211 + v mod 2^64 over rows')
    out.append(f'inline constexpr uint64_t kBigStream = {pos};')
    assert big_case(True)[2] == acc
    q_rows = [[(i + 1) * 1000 + j for j in range(8)] for i in range(2)]
    p_rows = [[0xFFFFFFFFFFFFFF00 + j for j in range(8)]]
    out.append('')
    out.append('// QP polynomial byte form: N = 8, Q rows (i+1)*1000 + j (i < 2), P row 0xFFFFFFFFFFFFFF00 + j;')
    out.append('// then the same Q part without a P part.')
    out.append(f'inline constexpr const char* kQPBytesHex = "{qp_poly_bytes(q_rows, p_rows).hex()}";')
    out.append(f'inline constexpr const char* kQPNoPBytesHex = "{qp_poly_bytes(q_rows, []).hex()}";')
    out.append('')
    out.append('}  // namespace kat')
    print('\n'.join(out))


if __name__ == '__main__':
    main()

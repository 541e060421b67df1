#!/usr/bin/env python3
"""Independent model of the keyed random source (lib::sampling::Source) and
of the toolkit draws it drives, over the keyed-stream model of
tests/pelorin/ring/tools/uniform_kat.py (a BLAKE2b written from the
definition). Prints the known answers of source_test.cpp.
Run: python3 source_model.py
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'pelorin', 'ring', 'tools'))
from uniform_kat import Stream  # noqa: E402

KEY = bytes(range(1, 17))


class Source:
    def __init__(self, key):
        self.s = Stream(key)

    def uint64(self):
        return struct.unpack('<Q', self.s.read(8))[0]

    def int63(self):
        return self.uint64() & ((1 << 63) - 1)

    def uint64n(self, n, mask):
        v = self.uint64() & mask
        while v >= n:
            v = self.uint64() & mask
        return v

    # toolkit
    def uint32(self):
        return self.int63() >> 31

    def int31(self):
        return self.int63() >> 32

    def float64(self):
        while True:
            f = float(self.int63()) / (1 << 63)
            if f != 1.0:
                return f

    def int31n(self, n):
        if n & (n - 1) == 0:
            return self.int31() & (n - 1)
        mx = (1 << 31) - 1 - (1 << 31) % n
        v = self.int31()
        while v > mx:
            v = self.int31()
        return v % n

    def int31n_shuffle(self, n):
        prod = self.uint32() * n
        low = prod & 0xFFFFFFFF
        if low < n:
            thresh = ((1 << 32) - n) % n
            while low < thresh:
                prod = self.uint32() * n
                low = prod & 0xFFFFFFFF
        return prod >> 32

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.int31n_shuffle(i + 1)
            items[i], items[j] = items[j], items[i]


def main():
    s = Source(KEY)
    print('first Uint64:', ', '.join('0x%016x' % s.uint64() for _ in range(4)))
    s = Source(KEY)
    s.s.read(3)
    print('Uint64 after ReadNew(3): 0x%016x' % s.uint64())
    s = Source(KEY)
    print('Uint64n(5, 7) x6:', [s.uint64n(5, 7) for _ in range(6)], 'position', s.s.pos)
    s = Source(KEY)
    print('Uint64n(1000, 1023) x4:', [s.uint64n(1000, 1023) for _ in range(4)])
    s = Source(KEY)
    print('Float64 x3:', ', '.join(repr(s.float64()) for _ in range(3)))
    s = Source(KEY)
    print('Intn(10) x8:', [s.int31n(10) for _ in range(8)])
    s = Source(KEY)
    items = list(range(10))
    s.shuffle(items)
    print('Shuffle(10):', items)
    s = Source(KEY)
    blocks = [[0, 1, 2], [3, 4, 5]]
    s.shuffle(blocks)
    print('ShuffleUint64Batch(7, 3):', sum(blocks, []) + [6])
    s = Source(KEY)
    out = list(range(3))
    for i in range(3, 20):
        if s.float64() < 3 / i:
            out[s.int31n(3)] = i
    print('SampleIndices(3, 20):', out)


if __name__ == '__main__':
    main()

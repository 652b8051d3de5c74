"""The benchmarks' data: deterministic bytes of the kinds that a version
folder holds, each drawn from the random.Random that the caller gives.

  Data(rng).text(n)     lines of words, compressible like text files
  Data(rng).noise(n)    random bytes: already-compressed data
  Data(rng).program(n)  code-like runs with repeats, tables of small numbers,
                        zero padding: compressible like a program's sections
"""


class Data:
    def __init__(self, rng):
        self.rng = rng
        self.words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 11)))
                      for _ in range(5000)]

    def text(self, size):
        rng, out, n = self.rng, [], 0
        while n < size:
            line = ' '.join(rng.choices(self.words, k=rng.randint(4, 16))) + '\n'
            out.append(line)
            n += len(line)
        return ''.join(out).encode()[:size]

    def noise(self, size):
        return self.rng.randbytes(size)

    def program(self, size):
        rng, blocks, n = self.rng, [], 0
        ops = [rng.randbytes(rng.randint(2, 7)) for _ in range(300)]  # each program its own
        small = list(range(41))
        while n < size:
            kind = rng.random()
            if kind < 0.55:
                b = b''.join(rng.choices(ops, k=rng.randint(50, 400)))
            elif kind < 0.75:
                b = bytes(rng.choices(small, k=rng.randint(200, 2000)))
            elif kind < 0.85:
                b = b'\0' * rng.randint(256, 4096)
            else:
                b = rng.randbytes(rng.randint(200, 3000))
            blocks.append(b)
            n += len(b)
        return b''.join(blocks)[:size]

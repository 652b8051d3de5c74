#!/usr/bin/env python3
"""Draws the launcher's icon and writes it as an .ico file.

usage: make_icon.py OUTPUT.ico

Six square images, 16 to 256 pixels, 32 bits a pixel: the smaller ones as
bitmaps, the 256-pixel one as PNG, as Windows expects.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128, 256)


def pixel(x, y, size):
    """A blue rounded tile with a white arrow pointing up: BGRA."""
    u, v = (x + 0.5) / size, (y + 0.5) / size  # y grows downwards
    r = 0.18
    dx, dy = max(abs(u - 0.5) - (0.5 - r), 0), max(abs(v - 0.5) - (0.5 - r), 0)
    outside = math.hypot(dx, dy) - r
    if outside > 0:
        return (0, 0, 0, 0)
    alpha = 255 if outside < -1.0 / size else int(255 * min(1, -outside * size + 0.5))
    shade = int(40 * v)
    color = (200 - shade, 110 - shade // 2, 30, alpha)
    head = v < 0.55 and abs(u - 0.5) < (v - 0.18) * 0.9 and v > 0.2
    shaft = 0.55 <= v < 0.82 and abs(u - 0.5) < 0.1
    if head or shaft:
        color = (255, 255, 255, alpha)
    return color


def rows(size):
    return [[pixel(x, y, size) for x in range(size)] for y in range(size)]


def bitmap(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    image = rows(size)
    colour = b"".join(bytes(p) for row in reversed(image) for p in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # transparency comes from the alpha channel
    return header + colour + mask


def png(size):
    image = rows(size)
    raw = b"".join(b"\x00" + b"".join(bytes((p[2], p[1], p[0], p[3])) for p in row) for row in image)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [png(s) if s == 256 else bitmap(s) for s in SIZES]
    offset = 6 + 16 * len(images)
    out = struct.pack("<HHH", 0, 1, len(images))
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()

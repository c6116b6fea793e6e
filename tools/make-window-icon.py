#!/usr/bin/env python3
"""Draws the default window icon (resources/window-icon.rgba): 32 x 32 raw RGBA
pixels, row by row from the top, 4,096 bytes. A rounded square in the brand's
blue with a white paper plane. Standard library only.

usage: make-window-icon.py [out.rgba] [preview.png]"""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 32
TOP, BOTTOM = (0x3b, 0x82, 0xf6), (0x25, 0x63, 0xeb)
PLANE = [(6.5, 15.5), (25.5, 7.0), (19.5, 25.5), (15.5, 18.0)]   # nose at the upper right
FOLD = [(15.5, 18.0), (25.5, 7.0), (14.0, 22.5)]                 # the shaded lower wing
SAMPLES = 4


def inside_rounded_square(x, y, radius=7.5):
    cx = min(max(x, radius), SIZE - radius)
    cy = min(max(y, radius), SIZE - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_polygon(x, y, points):
    hit = False
    for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def pixel(px, py):
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x, y = px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES
            if not inside_rounded_square(x, y):
                continue
            t = y / SIZE
            rgb = [TOP[i] * (1 - t) + BOTTOM[i] * t for i in range(3)]
            if inside_polygon(x, y, FOLD):
                rgb = [0xd6, 0xe4, 0xff]
            elif inside_polygon(x, y, PLANE):
                rgb = [0xff, 0xff, 0xff]
            for i in range(3):
                acc[i] += rgb[i]
            acc[3] += 1
    if acc[3] == 0:
        return bytes(4)
    n = SAMPLES * SAMPLES
    return bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(255 * acc[3] / n)])


def rgba():
    return b"".join(pixel(x, y) for y in range(SIZE) for x in range(SIZE))


def png(data):
    rows = b"".join(b"\x00" + data[y * SIZE * 4:(y + 1) * SIZE * 4] for y in range(SIZE))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    data = rgba()
    assert len(data) == SIZE * SIZE * 4
    Path(sys.argv[1] if len(sys.argv) > 1 else "resources/window-icon.rgba").write_bytes(data)
    if len(sys.argv) > 2:
        Path(sys.argv[2]).write_bytes(png(data))


if __name__ == "__main__":
    main()

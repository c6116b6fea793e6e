#!/usr/bin/env python3
"""Draws the eight tray icons (resources/tray/mode.<mode>.<on.win|off>.png).

Each routing mode has its colour and a mark; the "on" image is a filled disc,
the "off" image the same mark as a grey ring. Standard library only."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 64
COLOURS = {"smart": (0x2f, 0x80, 0xed), "split": (0x27, 0xae, 0x60),
           "direct": (0xf2, 0x99, 0x4a), "global": (0x9b, 0x51, 0xe0)}
GREY = (0x82, 0x8a, 0x94)


def coverage(dist, edge):
    """Anti-aliased coverage of a pixel whose centre lies `dist` inside an edge."""
    return max(0.0, min(1.0, edge - dist + 0.5))


def mark(mode, x, y):
    """1.0 where the mode's white mark covers the pixel (inside the disc)."""
    c = SIZE / 2
    dx, dy = x - c, y - c
    if mode == "smart":    # a small star-like diamond
        return coverage(abs(dx) + abs(dy), 11)
    if mode == "split":    # two bars
        return coverage(max(abs(abs(dx) - 6), abs(dy) - 9), 3)
    if mode == "direct":   # one horizontal arrow shaft
        return coverage(max(abs(dx) - 11, abs(dy)), 3)
    return coverage(abs(math.hypot(dx, dy) - 10), 2.5)  # global: a ring


def pixel(mode, on, x, y):
    c = SIZE / 2
    r = math.hypot(x - c, y - c)
    disc = coverage(r, SIZE / 2 - 3)
    colour = COLOURS[mode] if on else GREY
    if on:
        inner = mark(mode, x, y)
        rgb = tuple(round(colour[i] * (1 - inner) + 255 * inner) for i in range(3))
        return rgb + (round(255 * disc),)
    ring = coverage(abs(r - (SIZE / 2 - 7)), 3.5)
    alpha = max(ring, mark(mode, x, y))
    return colour + (round(255 * alpha * disc),)


def png(mode, on):
    rows = b""
    for y in range(SIZE):
        row = b"\x00"
        for x in range(SIZE):
            row += bytes(pixel(mode, on, x + 0.5, y + 0.5))
        rows += row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "resources/tray")
    out.mkdir(parents=True, exist_ok=True)
    for mode in COLOURS:
        (out / f"mode.{mode}.on.win.png").write_bytes(png(mode, True))
        (out / f"mode.{mode}.off.png").write_bytes(png(mode, False))


if __name__ == "__main__":
    main()

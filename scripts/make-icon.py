#!/usr/bin/env python3
"""Draws the launcher icon: a rounded square with a two-tone "V".

Writes an 8-bit palette PNG (512 x 512) with the standard library only.
Usage: scripts/make-icon.py [output]  (default resources/icon.png)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 512

# Palette index -> RGBA. Index 0 is the transparent outside of the square.
PALETTE = [
    (0, 0, 0, 0),
    (0x1F, 0x3A, 0x5F, 0xFF),  # square
    (0xF2, 0xF5, 0xF8, 0xFF),  # left stroke
    (0x4F, 0xC3, 0xA1, 0xFF),  # right stroke
]

SQUARE_MIN, SQUARE_MAX, RADIUS = 32, 480, 96
TOP_Y, TIP = 136, (256, 388)
LEFT_TOP, RIGHT_TOP = (146, TOP_Y), (366, TOP_Y)
HALF_WIDTH = 34


def in_rounded_square(x, y):
    cx = min(max(x, SQUARE_MIN + RADIUS), SQUARE_MAX - RADIUS)
    cy = min(max(y, SQUARE_MIN + RADIUS), SQUARE_MAX - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS**2


def distance_to_segment(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y):
    # Sample at the pixel's centre.
    px, py = x + 0.5, y + 0.5
    if not in_rounded_square(px, py):
        return 0
    if py >= TOP_Y:  # flat tops, round tip
        # The right stroke is drawn over the left one at the tip.
        if distance_to_segment(px, py, RIGHT_TOP, TIP) <= HALF_WIDTH:
            return 3
        if distance_to_segment(px, py, LEFT_TOP, TIP) <= HALF_WIDTH:
            return 2
    return 1


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        rows.extend(pixel(x, y) for x in range(SIZE))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0)
    plte = b"".join(bytes(c[:3]) for c in PALETTE)
    trns = bytes(c[3] for c in PALETTE)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"PLTE", plte)
        + chunk(b"tRNS", trns)
        + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
        + chunk(b"IEND", b"")
    )


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "icon.png")
    data = png()
    with open(out, "wb") as f:
        f.write(data)
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws favicon.ico: a log sheet with lines of text and a small bar chart.

One colour (#0044D9) at varying opacity over a transparent ground, as a
single 32 x 32 image of 32 bits per pixel with its 1-bit mask (4286 bytes).
Edges are anti-aliased by sampling every pixel 4 x 4 times.

Run from anywhere: python3 assets/make_favicon.py [output]
"""

import os
import struct
import sys

SIZE = 32
RGB = (0x00, 0x44, 0xD9)
SAMPLES = 4


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


# Shapes painted in order; each is (test, opacity 0..1). Later shapes
# replace earlier ones where they cover the sample, so the lines sit on
# the pale sheet instead of adding up with it.
SHEET_OUTER = rounded_rect(2, 2, 30, 30, 5)
SHEET_INNER = rounded_rect(4, 4, 28, 28, 3.5)
SHAPES = [
    # frame of the sheet
    (lambda x, y: SHEET_OUTER(x, y) and not SHEET_INNER(x, y), 1.0),
    # pale paper
    (SHEET_INNER, 0.14),
    # log lines, fading as they get older (top = oldest)
    (rounded_rect(7, 7, 25, 9, 1), 0.45),
    (rounded_rect(7, 11, 21, 13, 1), 0.6),
    (rounded_rect(7, 15, 23, 17, 1), 0.75),
    # counters: rising bars along the bottom
    (rounded_rect(7, 23, 10, 26, 0.5), 0.7),
    (rounded_rect(12, 21, 15, 26, 0.5), 0.85),
    (rounded_rect(17, 19, 20, 26, 0.5), 1.0),
    (rounded_rect(22, 20, 25, 26, 0.5), 0.9),
]


def opacity_at(px, py):
    total = 0.0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            value = 0.0
            for test, alpha in SHAPES:
                if test(x, y):
                    value = alpha
            total += value
    return total / (SAMPLES * SAMPLES)


def build():
    # Rows top to bottom as drawn; the bitmap stores them bottom row first.
    alphas = [[round(255 * opacity_at(x, y)) for x in range(SIZE)] for y in range(SIZE)]

    pixels = bytearray()
    for row in reversed(alphas):
        for a in row:
            if a == 0:
                pixels += b"\x00\x00\x00\x00"
            else:
                pixels += bytes((RGB[2], RGB[1], RGB[0], a))

    # AND mask: a set bit marks a transparent pixel for readers that ignore alpha.
    mask = bytearray()
    for row in reversed(alphas):
        bits = 0
        for a in row:
            bits = (bits << 1) | (1 if a == 0 else 0)
        mask += struct.pack(">I", bits)

    info = struct.pack(
        "<IiiHHIIiiII",
        40,  # header size
        SIZE,
        SIZE * 2,  # colour and mask halves together
        1,  # planes
        32,  # bits per pixel
        0,  # no compression
        len(pixels),
        8504,  # pixels per metre, both ways
        8504,
        0,  # no palette
        0,
    )
    image = info + pixels + mask
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    data = header + entry + image
    assert len(pixels) == 4096 and len(mask) == 128 and len(image) == 4264
    assert len(data) == 4286
    return bytes(data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "favicon.ico")
    with open(out, "wb") as f:
        f.write(build())


if __name__ == "__main__":
    main()

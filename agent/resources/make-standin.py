#!/usr/bin/env python3
"""Draws standin.png, the picture the agent shows while the system has no
camera: a calm gradient, lighter to the right and towards the top, with a
crossed-out video camera in the middle, 640 x 480. Run it from this folder
after changing the drawing; the PNG is kept in the repository."""
import math
import struct
import zlib

WIDTH, HEIGHT = 640, 480


def smoothstep(e0, e1, x):
    t = min(max((x - e0) / (e1 - e0), 0.0), 1.0)
    return t * t * (3.0 - 2.0 * t)


def rounded_box(px, py, hx, hy, r):
    dx, dy = abs(px) - hx + r, abs(py) - hy + r
    return math.hypot(max(dx, 0.0), max(dy, 0.0)) + min(max(dx, dy), 0.0) - r


def segment(px, py, ax, ay, bx, by):
    abx, aby = bx - ax, by - ay
    t = min(max(((px - ax) * abx + (py - ay) * aby) / (abx * abx + aby * aby), 0.0), 1.0)
    return math.hypot(px - ax - abx * t, py - ay - aby * t)


def pixel(x, y):
    u, v = (x + 0.5) / WIDTH, 1.0 - (y + 0.5) / HEIGHT  # v = 1 at the top
    base = [0.12 + (0.46 - 0.12) * u, 0.16 + (0.30 - 0.16) * u + 0.22 * v, 0.28 + (0.42 - 0.28) * u + 0.12 * v]
    px, py = (u - 0.5) * WIDTH / HEIGHT, v - 0.5
    aa = 1.0 / HEIGHT
    body = rounded_box(px + 0.04, py, 0.13, 0.09, 0.025)
    qx, qy = px - 0.13, py
    hood = max(max(-qx, qx - 0.08), abs(qy) - (0.035 + 0.5 * qx))
    glyph = min(body, hood)
    line = segment(px, py, -0.21, -0.15, 0.23, 0.15)
    ink = (1.0 - smoothstep(-aa, aa, glyph)) * smoothstep(-aa, aa, line - 0.03)
    ink = max(ink, 1.0 - smoothstep(-aa, aa, line - 0.012))
    return bytes(round(255 * (c + (0.94 - c) * ink * 0.9)) for c in base)


def main():
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(WIDTH)) for y in range(HEIGHT))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
    with open("standin.png", "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()

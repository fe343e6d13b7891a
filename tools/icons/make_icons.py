#!/usr/bin/env python3
"""Draws the program's pictures as PNG files: the application mark in the hicolor sizes, and the
tray's four 32x32 pictures (normal, paused, error, syncing). Run by hand when the artwork changes; the
output is committed under app/icons/.

    tools/icons/make_icons.py app/icons
"""
import math
import os
import struct
import sys
import zlib

TOP = (0x4C, 0x6E, 0xF5)     # blue
BOTTOM = (0x84, 0x5E, 0xF7)  # violet
ORANGE = (0xF5, 0x9F, 0x00)
RED = (0xE0, 0x31, 0x31)
GREEN = (0x1E, 0x9E, 0x5A)
WHITE = (0xFF, 0xFF, 0xFF)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def mark(x, y):
    """Colour and coverage of the mark at (x, y) in the unit square."""
    r = math.hypot(x - 0.5, y - 0.5)
    if r > 0.48:
        return None
    g = y
    bg = tuple(int(TOP[i] + (BOTTOM[i] - TOP[i]) * g) for i in range(3))
    # A white "Z": top bar, diagonal, bottom bar.
    w = 0.055
    d = min(seg_dist(x, y, 0.31, 0.32, 0.69, 0.32), seg_dist(x, y, 0.69, 0.32, 0.31, 0.68),
            seg_dist(x, y, 0.31, 0.68, 0.69, 0.68))
    return WHITE if d < w else bg


def badge(kind, x, y):
    cx, cy, rad = 0.74, 0.74, 0.25
    r = math.hypot(x - cx, y - cy)
    if r > rad:
        return None
    if r > rad - 0.035:
        return WHITE  # a thin ring sets the badge off the mark
    colour = {"paused": ORANGE, "syncing": GREEN}.get(kind, RED)
    lx, ly = (x - cx) / rad, (y - cy) / rad
    if kind == "syncing":
        # Two arrows side by side, up on the left and down on the right.
        for ax, up in ((-0.28, True), (0.28, False)):
            tip = -0.55 if up else 0.55
            if abs(lx - ax) < 0.1 and -0.45 < ly < 0.45:
                return WHITE
            depth = (ly - tip) if up else (tip - ly)  # 0 at the tip, grows away from it
            if 0.0 <= depth < 0.3 and abs(lx - ax) < depth * 0.9:
                return WHITE
    elif kind == "paused":
        if abs(ly) < 0.45 and (0.14 < abs(lx) < 0.36):
            return WHITE
    else:
        if abs(lx) < 0.13 and -0.55 < ly < 0.18:
            return WHITE
        if math.hypot(lx, ly - 0.42) < 0.14:
            return WHITE
    return colour


def render(size, kind="normal", ss=4):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    c = badge(kind, x, y) if kind != "normal" else None
                    if c is None:
                        c = mark(x, y)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = ss * ss
            a = acc[3] // n
            if a:
                cover = acc[3] / 255
                row += bytes((int(acc[0] / cover), int(acc[1] / cover), int(acc[2] / cover), a))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "tray"), exist_ok=True)
    for kind in ("normal", "paused", "error", "syncing"):
        with open(os.path.join(out, "tray", kind + ".png"), "wb") as f:
            f.write(png(32, render(32, kind)))
    for size in (16, 24, 32, 48, 64, 128, 256):
        d = os.path.join(out, "hicolor", f"{size}x{size}", "apps")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "de.quorvane.zelto-connect-desktop.png"), "wb") as f:
            f.write(png(size, render(size)))


if __name__ == "__main__":
    main()

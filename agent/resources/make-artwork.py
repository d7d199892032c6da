#!/usr/bin/env python3
"""Draws the settings window's and the tray item's pictures, each at 1x
("<name>.png") and 2x ("<name>@2x.png"): the pane backgrounds, the drawer
and its arrow, the bottom-corner mask, the tray icon and its blink, the hint
bubble, the slider knobs, the rotate and mirror button glyphs, the effect
strip's selection ring and media picture and its page scroller's slot and
knob (each a left cap, a fill and a right cap), the media transport's play,
pause and disabled-play marks and the scrubber's diamond knob. Every
picture is a signed-distance drawing in points, sampled once per pixel with
a one-pixel soft edge, so both densities come from the same description.
Run it from this folder after changing a drawing (pictures named as
arguments are the only ones drawn again); the PNGs are kept in the
repository."""
import math
import struct
import zlib

# The window as loaded (points): the pane backgrounds cover it whole.
WINDOW_W, WINDOW_H = 260, 320
RADIUS = 10.0

INK = (0.105, 0.115, 0.135)  # the panels' dark grey
WHITE = (1.0, 1.0, 1.0)


# ---- shapes: signed distances in points (negative inside) ----

def rounded_box(px, py, x0, y0, x1, y1, r):
    cx, cy, hx, hy = (x0 + x1) * 0.5, (y0 + y1) * 0.5, (x1 - x0) * 0.5, (y1 - y0) * 0.5
    dx, dy = abs(px - cx) - hx + r, abs(py - cy) - hy + r
    return math.hypot(max(dx, 0.0), max(dy, 0.0)) + min(max(dx, dy), 0.0) - r


def top_rounded_box(px, py, x0, y0, x1, y1, r):
    # Rounded at the top corners only: the lower half is a plain box.
    if py > (y0 + y1) * 0.5:
        return max(x0 - px, px - x1, py - y1, y0 - py)
    return rounded_box(px, py, x0, y0, x1, y1 + 2 * r, r)


def circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def segment(px, py, ax, ay, bx, by):
    abx, aby = bx - ax, by - ay
    t = min(max(((px - ax) * abx + (py - ay) * aby) / (abx * abx + aby * aby), 0.0), 1.0)
    return math.hypot(px - ax - abx * t, py - ay - aby * t)


def triangle(px, py, a, b, c):
    # Distance to a triangle given clockwise or anticlockwise.
    d = min(segment(px, py, *a, *b), segment(px, py, *b, *c), segment(px, py, *c, *a))
    def side(p, q):
        return (q[0] - p[0]) * (py - p[1]) - (q[1] - p[1]) * (px - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    inside = (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return -d if inside else d


def coverage(distance, aa):
    # 1 inside, 0 outside, a soft edge one pixel wide.
    return min(max(0.5 - distance / aa, 0.0), 1.0)


# ---- colour: premultiplied-free RGBA, composed source-over ----

def over(dst, colour, alpha):
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    mix = lambda s, d: (s * alpha + d * a * (1.0 - alpha)) / out_a
    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


# ---- the pictures: each maps a point (x, y in points, y down) to RGBA ----

def pane_background(accent):
    def shade(x, y, aa):
        shape = top_rounded_box(x, y, 0, 0, WINDOW_W, WINDOW_H, RADIUS)
        cover = coverage(shape, aa)
        if cover <= 0.0:
            return (0.0, 0.0, 0.0, 0.0)
        # A calm vertical fall-off, the accent glowing in from the top band
        # (where the tabs sit) and a hairline of it under the tab row.
        base = lerp((0.16, 0.17, 0.20), INK, min(y / WINDOW_H, 1.0))
        if accent is not None:
            glow = max(0.0, 1.0 - y / 90.0) ** 2 * 0.35
            base = lerp(base, accent, glow)
        colour = (base[0], base[1], base[2], 0.90)
        if accent is not None:
            colour = over(colour, accent, 0.8 * coverage(abs(y - 77.5) - 0.5, aa))
        # A faint light rim just inside the edge.
        colour = over(colour, WHITE, 0.10 * coverage(abs(shape + 1.0) - 0.5, aa))
        return (colour[0], colour[1], colour[2], colour[3] * cover)
    return shade


def drawer(width, height):
    def shade(x, y, aa):
        base = lerp((0.09, 0.10, 0.12), (0.07, 0.075, 0.09), y / height)
        colour = (base[0], base[1], base[2], 0.92)
        colour = over(colour, WHITE, 0.12 * coverage(abs(y - 0.5) - 0.5, aa))
        return colour
    return shade


def bottom_corners(width, height):
    # Opaque everywhere except outside the window's rounded bottom corners.
    def shade(x, y, aa):
        shape = rounded_box(x, y, 0, -2 * RADIUS, width, height, RADIUS)
        return (1.0, 1.0, 1.0, coverage(shape, aa))
    return shade


def black_arrow(width, height):
    def shade(x, y, aa):
        d = triangle(x, y, (0.0, 0.0), (width, 0.0), (width * 0.5, height))
        return (0.02, 0.02, 0.03, 0.9 * coverage(d, aa))
    return shade


def lens_mark(blink):
    # The tray icon: a lens ring with the pupil off-centre and a glint.
    ring_colour = (1.0, 0.72, 0.25) if blink else (0.86, 0.88, 0.92)
    def shade(x, y, aa):
        colour = (0.0, 0.0, 0.0, 0.0)
        if blink:
            colour = over(colour, (1.0, 0.62, 0.15), 0.35 * coverage(circle(x, y, 11, 11, 10.5), aa))
        colour = over(colour, ring_colour, coverage(abs(circle(x, y, 11, 11, 7.5)) - 1.4, aa))
        colour = over(colour, ring_colour, coverage(circle(x, y, 11, 11, 3.6), aa))
        colour = over(colour, WHITE, 0.9 * coverage(circle(x, y, 12.6, 9.4, 1.1), aa))
        return colour
    return shade


def hint_bubble(width, height):
    # A pale bubble whose tip points up and to the left, at the tray item.
    def shade(x, y, aa):
        body = rounded_box(x, y, 0.5, 9.0, width - 0.5, height - 0.5, 7.0)
        tip = triangle(x, y, (4.0, 0.5), (12.0, 10.0), (26.0, 10.0))
        shape = min(body, tip)
        colour = over((0.0, 0.0, 0.0, 0.0), (0.99, 0.97, 0.88), 0.97 * coverage(shape, aa))
        colour = over(colour, (0.45, 0.42, 0.33), coverage(abs(shape + 0.5) - 0.5, aa))
        return colour
    return shade


def slider_knob(width, height):
    # A downward triangle with rounded corners and a soft shade at its foot.
    def shade(x, y, aa):
        d = triangle(x, y, (1.5, 1.5), (width - 1.5, 1.5), (width * 0.5, height - 1.5)) - 1.0
        fill = lerp((0.98, 0.98, 1.0), (0.74, 0.76, 0.80), min(max(y / height, 0.0), 1.0))
        colour = over((0.0, 0.0, 0.0, 0.0), fill, coverage(d, aa))
        colour = over(colour, (0.2, 0.2, 0.22), 0.8 * coverage(abs(d + 0.4) - 0.4, aa))
        return colour
    return shade


def rotate_glyph(lit):
    colour_of = (1.0, 0.72, 0.25) if lit else (0.86, 0.88, 0.92)
    def shade(x, y, aa):
        angle = math.atan2(y - 14, x - 14)
        arc = abs(circle(x, y, 14, 14, 8.0)) - 1.3
        if -1.9 < angle < -0.9:  # a gap at the upper right for the arrow head
            arc = max(arc, 1.0)
        head = triangle(x, y, (16.0, 1.5), (23.5, 6.0), (16.5, 10.5))
        colour = over((0.0, 0.0, 0.0, 0.0), colour_of, coverage(min(arc, head), aa))
        return colour
    return shade


def mirror_glyph(lit):
    colour_of = (1.0, 0.72, 0.25) if lit else (0.86, 0.88, 0.92)
    def shade(x, y, aa):
        left = triangle(x, y, (3.0, 21.0), (12.0, 21.0), (12.0, 7.0))
        right = triangle(x, y, (25.0, 21.0), (16.0, 21.0), (16.0, 7.0))
        dash = abs(x - 14.0) - 0.6 if (y % 4.0) < 2.4 and 4.0 < y < 24.0 else 1.0
        colour = over((0.0, 0.0, 0.0, 0.0), colour_of, coverage(left, aa))
        colour = over(colour, colour_of, 0.45 * coverage(abs(right) - 0.6, aa))
        colour = over(colour, colour_of, coverage(dash, aa))
        return colour
    return shade


def focus_ring(width, height):
    # A lit rounded frame three points outside the picture it surrounds (the
    # picture sits 11 in from the left and 10 from top and bottom), with a
    # soft glow fading outwards; clear inside.
    x0, y0, x1, y1 = 11.0, 10.0, width - 11.0, height - 10.0
    def shade(x, y, aa):
        d = rounded_box(x, y, x0 - 3.0, y0 - 3.0, x1 + 3.0, y1 + 3.0, 6.0)
        glow = max(0.0, 1.0 - abs(d) / 7.0) ** 2 * 0.55
        colour = over((0.0, 0.0, 0.0, 0.0), (0.45, 0.72, 1.0), glow)
        colour = over(colour, (0.86, 0.94, 1.0), coverage(abs(d) - 1.25, aa))
        return colour
    return shade


def share_media(width, height):
    # A film frame with sprocket holes along top and bottom and a play mark
    # in a ring: the cell that shares a movie or picture file.
    def shade(x, y, aa):
        base = lerp((0.20, 0.26, 0.36), (0.07, 0.09, 0.13), y / height)
        colour = (base[0], base[1], base[2], 1.0)
        for row in (4.5, height - 4.5):
            hole = rounded_box(x, y, (x // 8) * 8 + 2.5, row - 2.0, (x // 8) * 8 + 6.0, row + 2.0, 1.0)
            colour = over(colour, (0.80, 0.84, 0.90), 0.8 * coverage(hole, aa))
        cx, cy = width * 0.5, height * 0.5
        ring = abs(circle(x, y, cx, cy, 16.0)) - 1.6
        play = triangle(x, y, (cx - 5.0, cy - 8.0), (cx - 5.0, cy + 8.0), (cx + 9.0, cy))
        colour = over(colour, (0.98, 0.98, 1.0), coverage(min(ring, play), aa))
        return colour
    return shade


def transport_glyph(kind):
    # The media transport's play/pause button: a light play mark or two
    # pause bars, or a dim play mark while there is no movie to play.
    colour_of = (0.45, 0.47, 0.52) if kind == "play_disabled" else (0.92, 0.94, 0.98)
    def shade(x, y, aa):
        if kind == "pause":
            d = min(rounded_box(x, y, 5.0, 4.0, 8.5, 16.0, 1.0), rounded_box(x, y, 11.5, 4.0, 15.0, 16.0, 1.0))
        else:
            d = triangle(x, y, (6.0, 4.0), (6.0, 16.0), (16.0, 10.0)) - 0.5
        return over((0.0, 0.0, 0.0, 0.0), colour_of, coverage(d, aa))
    return shade


def diamond_knob(width, height):
    # The scrubber's knob: a light diamond with a dark rim.
    cx, cy = width * 0.5, height * 0.5
    def shade(x, y, aa):
        d = (abs(x - cx) + abs(y - cy) - (cx - 0.75)) * 0.7071
        fill = lerp((0.98, 0.98, 1.0), (0.72, 0.74, 0.80), min(max(y / height, 0.0), 1.0))
        colour = over((0.0, 0.0, 0.0, 0.0), fill, coverage(d, aa))
        colour = over(colour, (0.15, 0.15, 0.18), 0.85 * coverage(abs(d + 0.4) - 0.4, aa))
        return colour
    return shade


def capsule_part(part, width, height, fill, edge):
    # One piece of a horizontal capsule: the left cap, the fill, or the right
    # cap (the cap's width is the capsule's end radius).
    r = height * 0.5
    def shade(x, y, aa):
        if part == "left":
            d = rounded_box(x, y, 0.5, 0.5, width + 2 * r, height - 0.5, r - 0.5)
        elif part == "right":
            d = rounded_box(x, y, -2 * r, 0.5, width - 0.5, height - 0.5, r - 0.5)
        else:
            d = max(0.5 - y, y - (height - 0.5))
        shade_of = lerp(fill[:3], tuple(c * 0.8 for c in fill[:3]), y / height)
        colour = over((0.0, 0.0, 0.0, 0.0), shade_of, fill[3] * coverage(d, aa))
        colour = over(colour, edge[:3], edge[3] * coverage(abs(d + 0.5) - 0.5, aa))
        return colour
    return shade


SLOT_FILL, SLOT_EDGE = (0.0, 0.0, 0.0, 0.45), (1.0, 1.0, 1.0, 0.30)
KNOB_FILL, KNOB_EDGE = (0.92, 0.94, 0.98, 0.85), (1.0, 1.0, 1.0, 0.95)


PICTURES = {
    # name: (width, height in points, drawing)
    "fx": (WINDOW_W, WINDOW_H, pane_background((0.62, 0.40, 0.95))),
    "adjust": (WINDOW_W, WINDOW_H, pane_background((0.25, 0.78, 0.74))),
    "ladjust": (WINDOW_W, WINDOW_H, pane_background((0.30, 0.55, 0.95))),
    "geometry": (WINDOW_W, WINDOW_H, pane_background((0.96, 0.66, 0.26))),
    "lgeometry": (WINDOW_W, WINDOW_H, pane_background((0.45, 0.82, 0.38))),
    "blank": (WINDOW_W, WINDOW_H, pane_background(None)),
    "bottom": (WINDOW_W, 240, drawer(WINDOW_W, 240)),
    "bottomcorners": (WINDOW_W, 12, bottom_corners(WINDOW_W, 12)),
    "blackarrow": (16, 8, black_arrow(16, 8)),
    "menubar_lumivo": (22, 22, lens_mark(False)),
    "menubar_lumivo_blink": (22, 22, lens_mark(True)),
    "message": (108, 39, hint_bubble(108, 39)),
    "TransparentSliderTriangleThumb": (11, 12, slider_knob(11, 12)),
    "TransparentSliderTriangleThumbPBig": (17, 19, slider_knob(17, 19)),
    "rotatebutton": (28, 28, rotate_glyph(False)),
    "rotatebutton_hilite": (28, 28, rotate_glyph(True)),
    "mirrorbutton": (28, 28, mirror_glyph(False)),
    "mirrorbutton_hilite": (28, 28, mirror_glyph(True)),
    "focusring": (104, 82, focus_ring(104, 82)),
    "sharemedia": (82, 62, share_media(82, 62)),
    "play": (20, 20, transport_glyph("play")),
    "pause": (20, 20, transport_glyph("pause")),
    "play_disabled": (20, 20, transport_glyph("play_disabled")),
    "diamond": (11, 11, diamond_knob(11, 11)),
    "scrollerslot_left": (7, 14, capsule_part("left", 7, 14, SLOT_FILL, SLOT_EDGE)),
    "scrollerslot_fill": (2, 14, capsule_part("fill", 2, 14, SLOT_FILL, SLOT_EDGE)),
    "scrollerslot_right": (7, 14, capsule_part("right", 7, 14, SLOT_FILL, SLOT_EDGE)),
    "scrollerknob_left": (6, 12, capsule_part("left", 6, 12, KNOB_FILL, KNOB_EDGE)),
    "scrollerknob_fill": (2, 12, capsule_part("fill", 2, 12, KNOB_FILL, KNOB_EDGE)),
    "scrollerknob_right": (6, 12, capsule_part("right", 6, 12, KNOB_FILL, KNOB_EDGE)),
}


def png(width, height, rows):
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def render(width, height, shade, scale):
    w, h, aa = width * scale, height * scale, 1.0 / scale
    rows = bytearray()
    for py in range(h):
        rows.append(0)
        for px in range(w):
            r, g, b, a = shade((px + 0.5) / scale, (py + 0.5) / scale, aa)
            rows += bytes(round(255 * min(max(c, 0.0), 1.0)) for c in (r, g, b, a))
    return png(w, h, bytes(rows))


def main():
    import sys
    wanted = set(sys.argv[1:])
    for name, (width, height, shade) in PICTURES.items():
        if wanted and name not in wanted:
            continue
        for scale, suffix in ((1, ""), (2, "@2x")):
            with open(f"{name}{suffix}.png", "wb") as f:
                f.write(render(width, height, shade, scale))


if __name__ == "__main__":
    main()

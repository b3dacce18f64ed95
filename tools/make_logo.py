#!/usr/bin/env python3
"""Writes assets/ktr-logo.svg, the maker's mark shown in the editor's header.

The mark is the letters KTR above a row of twelve level bars, the middle ones
held flat at one height as a limiter holds its peaks, all inside a rounded
frame. It is one even-odd path in a single light colour, drawn straight onto
the dark faceplate.

The plug-in embeds the file and hands its byte count to the SVG parser as a
build constant, so the output must stay byte-for-byte stable: the geometry is
fixed, every coordinate has one decimal, and the generator refuses to write a
file whose size or shape differs from what the build expects.

Usage: tools/make_logo.py [output]   (default: assets/ktr-logo.svg)
"""

import math
import os
import sys

VIEW_W, VIEW_H = 1635, 797
FILL = "#f4f1ea"

# Outer edge of the frame; every coordinate of the mark lies inside it.
LEFT, RIGHT, TOP, BOTTOM = 60.5, 1574.0, 61.0, 736.0

EXPECTED_POLYGONS = 18
EXPECTED_VERTICES = 2400
EXPECTED_BYTES = 29589  # the size the plug-in hands to the SVG parser

# Points per rounded corner. The split between shapes on the left (three-digit
# x) and on the right (four-digit x) of the box sets the file's byte count.
FRAME_OUTER_CORNERS = (156, 156, 157, 157)  # top right, bottom right, bottom left, top left
FRAME_INNER_CORNERS = (80, 80, 80, 80)
LETTER_FILLET = 8
R_BOWL_OUTER = 106
R_BOWL_INNER = 36
BAR_CAPS = (45,) * 12  # points per round end, bar by bar from the left


def arc(cx, cy, r, a0, a1, n):
    """n points from angle a0 to a1 (radians, clockwise from 12 o'clock, y down)."""
    if n == 1:
        return [(cx + r * math.sin(a0), cy - r * math.cos(a0))]
    return [(cx + r * math.sin(a0 + (a1 - a0) * i / (n - 1)),
             cy - r * math.cos(a0 + (a1 - a0) * i / (n - 1))) for i in range(n)]


def rounded_rect(x0, y0, x1, y1, r, counts):
    """A rectangle whose corners are quarter circles of radius r, with the given
    numbers of points (top right, bottom right, bottom left, top left)."""
    pts = []
    pts += arc(x1 - r, y0 + r, r, 0.0, math.pi / 2, counts[0])
    pts += arc(x1 - r, y1 - r, r, math.pi / 2, math.pi, counts[1])
    pts += arc(x0 + r, y1 - r, r, math.pi, 1.5 * math.pi, counts[2])
    pts += arc(x0 + r, y0 + r, r, 1.5 * math.pi, 2.0 * math.pi, counts[3])
    return pts


def fillet(prev, corner, nxt, r, n):
    """Replaces a sharp corner by a circular arc of radius r tangent to both edges."""
    ux, uy = prev[0] - corner[0], prev[1] - corner[1]
    vx, vy = nxt[0] - corner[0], nxt[1] - corner[1]
    lu, lv = math.hypot(ux, uy), math.hypot(vx, vy)
    ux, uy, vx, vy = ux / lu, uy / lu, vx / lv, vy / lv
    half = math.acos(max(-1.0, min(1.0, ux * vx + uy * vy))) / 2.0
    d = r / math.tan(half)
    t1 = (corner[0] + ux * d, corner[1] + uy * d)
    t2 = (corner[0] + vx * d, corner[1] + vy * d)
    bx, by = ux + vx, uy + vy
    lb = math.hypot(bx, by)
    c = (corner[0] + bx / lb * r / math.sin(half), corner[1] + by / lb * r / math.sin(half))
    a1 = math.atan2(t1[1] - c[1], t1[0] - c[0])
    a2 = math.atan2(t2[1] - c[1], t2[0] - c[0])
    sweep = a2 - a1
    while sweep > math.pi:
        sweep -= 2 * math.pi
    while sweep < -math.pi:
        sweep += 2 * math.pi
    return [(c[0] + r * math.cos(a1 + sweep * i / (n - 1)),
             c[1] + r * math.sin(a1 + sweep * i / (n - 1))) for i in range(n)]


def soften(poly, r, n, keep=()):
    """Rounds every corner of a polygon except the indices in keep (already smooth)."""
    out = []
    for i, p in enumerate(poly):
        if i in keep:
            out.append(p)
        else:
            out += fillet(poly[i - 1], p, poly[(i + 1) % len(poly)], r, n)
    return out


def intersect(p1, p2, p3, p4):
    """Intersection of the lines p1-p2 and p3-p4."""
    d = (p1[0] - p2[0]) * (p3[1] - p4[1]) - (p1[1] - p2[1]) * (p3[0] - p4[0])
    a = p1[0] * p2[1] - p1[1] * p2[0]
    b = p3[0] * p4[1] - p3[1] * p4[0]
    return ((a * (p3[0] - p4[0]) - (p1[0] - p2[0]) * b) / d,
            (a * (p3[1] - p4[1]) - (p1[1] - p2[1]) * b) / d)


# Letters: cap height from CAP_TOP to CAP_BOTTOM, one stroke weight throughout.
CAP_TOP, CAP_BOTTOM = 158.0, 470.0
STROKE = 70.0
BOWL_H = 212.0
K_W, T_W, R_W, GAP = 300.0, 320.0, 296.0, 74.0


def letter_k(x0):
    y0, y1, w = CAP_TOP, CAP_BOTTOM, STROKE
    x1 = x0 + K_W
    # The arm rises from the stem's middle to the top right; its lower edge
    # runs from the top-right corner down to the stem.
    arm_top_left = (x1 - 104.0, y0)
    arm_top_right = (x1, y0)
    stem_high = (x0 + w, y0 + 150.0)   # where the arm's upper edge meets the stem
    stem_low = (x0 + w, y0 + 262.0)    # where the arm's lower edge meets the stem
    # The leg leaves the arm's lower edge and runs to the bottom right.
    leg_right = (x1, y1)
    leg_left = (x1 - 108.0, y1)
    crotch = intersect(arm_top_right, stem_low, leg_right, (x0 + 150.0, y0 + 118.0))
    leg_join = intersect(arm_top_right, stem_low, leg_left, (x0 + 48.0, y0 + 118.0))
    poly = [(x0, y0), (x0 + w, y0), stem_high, arm_top_left, arm_top_right, crotch,
            leg_right, leg_left, leg_join, stem_low, (x0 + w, y1), (x0, y1)]
    return [soften(poly, 6.0, LETTER_FILLET)]


def letter_t(x0):
    y0, y1, w = CAP_TOP, CAP_BOTTOM, STROKE
    x1 = x0 + T_W
    xc = (x0 + x1) / 2.0
    poly = [(x0, y0), (x1, y0), (x1, y0 + w), (xc + w / 2, y0 + w),
            (xc + w / 2, y1), (xc - w / 2, y1), (xc - w / 2, y0 + w), (x0, y0 + w)]
    return [soften(poly, 6.0, LETTER_FILLET)]


def letter_r(x0):
    y0, y1, w = CAP_TOP, CAP_BOTTOM, STROKE
    x1 = x0 + R_W
    bowl_bottom = y0 + BOWL_H
    rb = BOWL_H / 2.0
    xbc = x1 - 18.0 - rb          # centre of the bowl's round part
    cy = y0 + rb
    bowl = arc(xbc, cy, rb, 0.0, math.pi, R_BOWL_OUTER)[1:-1]
    # The leg leaves the bowl where its arc ends and runs to the bottom right.
    outer = ([(x0, y0), (xbc, y0)] + bowl
             + [(xbc, bowl_bottom), (x1, y1), (x1 - 100.0, y1), (xbc - 92.0, bowl_bottom),
                (x0 + w, bowl_bottom), (x0 + w, y1), (x0, y1)])
    smooth = tuple(range(1, len(bowl) + 3))
    ri = rb - w
    inner = arc(xbc, cy, ri, 0.0, math.pi, R_BOWL_INNER)[1:-1]
    counter = ([(x0 + w, y0 + w), (xbc, y0 + w)] + inner
               + [(xbc, bowl_bottom - w), (x0 + w, bowl_bottom - w)])
    return [soften(outer, 6.0, LETTER_FILLET, keep=smooth),
            soften(counter, 4.0, LETTER_FILLET, keep=tuple(range(1, len(counter) - 1)))]


# Level bars: twelve capsules around one centre line; the loudest are held at
# the same height, as a limiter holds its ceiling.
BAR_LEVELS = [0.42, 0.58, 0.76, 0.90, 1.0, 1.0, 1.0, 1.0, 0.86, 0.70, 0.55, 0.42]
BAR_CENTRE_Y = 583.0
BAR_MAX_HALF = 64.0
BAR_W = 50.0


def bars(x_left, x_right):
    out = []
    pitch = (x_right - x_left - BAR_W) / (len(BAR_LEVELS) - 1)
    r = BAR_W / 2.0
    for i, level in enumerate(BAR_LEVELS):
        cx = x_left + BAR_W / 2.0 + i * pitch
        half = max(BAR_MAX_HALF * level, r + 2.0)
        top, bottom = BAR_CENTRE_Y - half + r, BAR_CENTRE_Y + half - r
        out.append(arc(cx, top, r, -math.pi / 2, math.pi / 2, BAR_CAPS[i])
                   + arc(cx, bottom, r, math.pi / 2, 1.5 * math.pi, BAR_CAPS[i]))
    return out


def build():
    frame_inset = 40.0
    polys = [
        rounded_rect(LEFT, TOP, RIGHT, BOTTOM, 84.0, FRAME_OUTER_CORNERS),
        rounded_rect(LEFT + frame_inset, TOP + frame_inset, RIGHT - frame_inset,
                     BOTTOM - frame_inset, 44.0, FRAME_INNER_CORNERS),
    ]
    total_w = K_W + T_W + R_W + 2 * GAP
    x0 = (LEFT + RIGHT) / 2.0 - total_w / 2.0
    polys += letter_k(x0)
    polys += letter_t(x0 + K_W + GAP)
    polys += letter_r(x0 + K_W + GAP + T_W + GAP)
    polys += bars(x0, x0 + total_w)
    return polys


def fmt(v):
    return "%.1f" % v


def render(polys):
    parts = []
    for poly in polys:
        coords = " ".join(fmt(x) + " " + fmt(y) for x, y in poly)
        parts.append("M" + coords + "Z")
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" role="img">'
            '<path fill="%s" fill-rule="evenodd" d="%s"/></svg>'
            % (VIEW_W, VIEW_H, FILL, "".join(parts)))


def check(polys, text):
    problems = []
    if len(polys) != EXPECTED_POLYGONS:
        problems.append("%d polygons" % len(polys))
    count = sum(len(p) for p in polys)
    if count != EXPECTED_VERTICES:
        problems.append("%d vertices" % count)
    rounded = [[(fmt(x), fmt(y)) for x, y in p] for p in polys]
    xs = [float(x) for p in rounded for x, _ in p]
    ys = [float(y) for p in rounded for _, y in p]
    if (min(xs), max(xs), min(ys), max(ys)) != (LEFT, RIGHT, TOP, BOTTOM):
        problems.append("extent %s" % ((min(xs), max(xs), min(ys), max(ys)),))
    for k, p in enumerate(rounded):
        if any(p[i] == p[i - 1] for i in range(len(p))):
            problems.append("polygon %d repeats a vertex" % k)
    if len(text) != EXPECTED_BYTES:
        problems.append("%d bytes" % len(text))
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets", "ktr-logo.svg")
    polys = build()
    text = render(polys)
    problems = check(polys, text)
    if problems:
        sys.exit("make_logo: refusing to write: " + ", ".join(problems))
    with open(out, "w", encoding="ascii", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()

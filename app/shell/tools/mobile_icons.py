#!/usr/bin/env python3
"""Build tool: writes the editor's tab icon typeface as TrueType.

    mobile_icons.py OUT.ttf

Three glyphs, drawn here as outlines on a 1000-unit em (the same drawings every run, so the
file is the same every build):
  "3"  the Pedalboard tab: a board carrying three pedals
  "2"  the Presets tab: three stacked preset cards
  "5"  the Settings tab: three sliders with their knobs
"""

import math
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

EM = 1000
ASCENT = 800
DESCENT = 200


def rounded_rect(pen, x, y, w, h, r):
    """A rectangle with quarter-circle corners (two quadratic steps each), y up."""
    r = min(r, w / 2, h / 2)
    k = r * (1 - math.tan(math.pi / 8))  # where a 45-degree quadratic step puts its control point
    m = r * (1 - math.sqrt(0.5))         # the corner's middle point
    pen.moveTo(_round((x + r, y)))
    pen.lineTo(_round((x + w - r, y)))
    pen.qCurveTo(_round((x + w - k, y)), _round((x + w - m, y + m)), _round((x + w, y + k)), _round((x + w, y + r)))
    pen.lineTo(_round((x + w, y + h - r)))
    pen.qCurveTo(_round((x + w, y + h - k)), _round((x + w - m, y + h - m)), _round((x + w - k, y + h)),
                 _round((x + w - r, y + h)))
    pen.lineTo(_round((x + r, y + h)))
    pen.qCurveTo(_round((x + k, y + h)), _round((x + m, y + h - m)), _round((x, y + h - k)), _round((x, y + h - r)))
    pen.lineTo(_round((x, y + r)))
    pen.qCurveTo(_round((x, y + k)), _round((x + m, y + m)), _round((x + k, y)), _round((x + r, y)))
    pen.closePath()


def circle(pen, cx, cy, r):
    """A circle of eight quadratic arcs."""
    points = []
    for i in range(8):
        a0 = i * math.pi / 4
        a1 = (i + 1) * math.pi / 4
        mid = (a0 + a1) / 2
        c = r / math.cos(math.pi / 8)
        points.append(((cx + c * math.cos(mid), cy + c * math.sin(mid)), (cx + r * math.cos(a1), cy + r * math.sin(a1))))
    pen.moveTo(_round((cx + r, cy)))
    for control, end in points[:-1]:
        pen.qCurveTo(_round(control), _round(end))
    pen.qCurveTo(_round(points[-1][0]), _round((cx + r, cy)))
    pen.closePath()


def _round(p):
    return (int(round(p[0])), int(round(p[1])))


def pedalboard(pen):
    rounded_rect(pen, 60, 100, 880, 160, 60)  # the board
    for x in (110, 390, 670):                  # three pedals standing on it
        rounded_rect(pen, x, 320, 220, 360, 50)


def presets(pen):
    for y in (80, 330, 580):
        rounded_rect(pen, 130, y, 740, 170, 60)


def settings(pen):
    for i, y in enumerate((650, 400, 150)):
        rounded_rect(pen, 80, y - 35, 840, 70, 35)
        circle(pen, 250 + 250 * i, y, 110)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: mobile_icons.py OUT.ttf\n")
        return 2
    drawings = {"three": pedalboard, "two": presets, "five": settings}
    order = [".notdef", "space", "two", "three", "five"]
    glyphs = {}
    for name in order:
        pen = TTGlyphPen(None)
        if name == ".notdef":
            rounded_rect(pen, 100, 0, 800, 800, 0)
        elif name in drawings:
            drawings[name](pen)
        glyphs[name] = pen.glyph()
    fb = FontBuilder(EM, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x20: "space", 0x32: "two", 0x33: "three", 0x35: "five"})
    fb.setupGlyf(glyphs)
    metrics = {}
    for name in order:
        glyph = glyphs[name]
        glyph.recalcBounds(None)
        metrics[name] = (EM, getattr(glyph, "xMin", 0) if glyph.numberOfContours else 0)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=ASCENT, descent=-DESCENT)
    fb.setupNameTable({"familyName": "Orvex Tab Icons", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=ASCENT, sTypoDescender=-DESCENT, usWinAscent=ASCENT, usWinDescent=DESCENT)
    fb.setupPost()
    fb.setupHead(unitsPerEm=EM, created=0, modified=0)
    fb.font["head"].checkSumAdjustment = 0
    fb.save(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())

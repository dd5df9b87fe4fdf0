#!/usr/bin/env python3
"""Builds the theme's two TrueType faces from the Outfit web-font files.

The npm package ships each weight as separate subsets (latin, latin-ext) in WOFF2 and
WOFF. Each weight's subsets are decoded and merged into one TrueType file. Outfit has no
musical sharp and flat, which the tuner's note names need (JUCE falls back to no other
face), nor the right arrow that My Presets puts between pedal names, so each face gains
these glyphs drawn here, weighted like the face.

    outfit_to_ttf.py FONT_DIR OUT_DIR
"""
import os
import sys
import tempfile

from fontTools.merge import Merger
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

# JUCE takes a face as bold when its style name holds the whole word "Bold", so the
# heavier face is styled "Semi Bold".
WEIGHTS = {"400": ("Outfit-Regular.ttf", "Regular"), "600": ("Outfit-SemiBold.ttf", "Semi Bold")}
SUBSETS = ("latin", "latin-ext")


def source_file(font_dir, subset, weight):
    for ext in ("woff2", "woff"):
        path = os.path.join(font_dir, f"outfit-{subset}-{weight}-normal.{ext}")
        if os.path.isfile(path):
            return path
    raise SystemExit(f"outfit_to_ttf: no {subset} {weight} face in {font_dir}")


def name_face(face, style):
    """The web subsets carry the names of the variable master they were cut from
    ("Outfit Thin"); give each face its own family and style names."""
    legacy_family = "Outfit" if style == "Regular" else f"Outfit {style}"
    names = {
        1: legacy_family,
        2: "Regular",
        4: f"Outfit {style}",
        6: "Outfit-" + style.replace(" ", ""),
        16: "Outfit",
        17: style,
    }
    table = face["name"]
    for name_id in (1, 2, 4, 6, 16, 17):
        table.removeNames(nameID=name_id)
    for name_id, text in names.items():
        table.setName(text, name_id, 3, 1, 0x409)
        table.setName(text, name_id, 1, 0, 0)


def draw_sharp(pen, stroke):
    """Two upright stems and two rising bars, all clockwise (one filled union)."""
    for x in (190, 350):
        pen.moveTo((x, -90))
        pen.lineTo((x, 750))
        pen.lineTo((x + stroke, 750))
        pen.lineTo((x + stroke, -90))
        pen.closePath()
    bar = stroke + 22
    for y in (170, 420):
        pen.moveTo((90, y))
        pen.lineTo((90, y + bar))
        pen.lineTo((520, y + bar + 70))
        pen.lineTo((520, y + 70))
        pen.closePath()


def draw_flat(pen, stroke):
    """A stem with a bowl on its right: the outline clockwise, the counter the other way."""
    left, right = 120, 120 + stroke
    pen.moveTo((left, -20))
    pen.lineTo((left, 760))
    pen.lineTo((right, 760))
    pen.lineTo((right, 340))
    pen.qCurveTo((right + 60, 410), (right + 140, 410))
    pen.qCurveTo((460, 410), (460, 250))
    pen.qCurveTo((460, 110), (left, -20))
    pen.closePath()
    pen.moveTo((right, 50))
    pen.qCurveTo((460 - stroke, 150), (460 - stroke, 245))
    pen.qCurveTo((460 - stroke, 330), (right + 110, 330))
    pen.qCurveTo((right + 40, 330), (right, 270))
    pen.closePath()


def draw_right_arrow(pen, stroke):
    """A shaft and a solid head pointing right, one clockwise outline."""
    half = stroke // 2
    for point in ((80, 270 - half), (80, 270 + half), (430, 270 + half), (430, 450), (620, 270), (430, 90),
                  (430, 270 - half)):
        (pen.moveTo if point[0] == 80 and point[1] == 270 - half else pen.lineTo)(point)
    pen.closePath()


def add_accidentals(face, style):
    stroke = 56 if style == "Regular" else 78
    glyf, hmtx = face["glyf"], face["hmtx"]
    order = list(face.getGlyphOrder())
    for name, codepoint, draw, advance in (("uni266F", 0x266F, draw_sharp, 610),
                                           ("uni266D", 0x266D, draw_flat, 540),
                                           ("uni2192", 0x2192, draw_right_arrow, 700)):
        if name in order:
            continue
        pen = TTGlyphPen(None)
        draw(pen, stroke)
        glyph = pen.glyph()
        glyph.recalcBounds(glyf)
        order.append(name)
        face.setGlyphOrder(order)
        glyf.glyphOrder = order
        glyf.glyphs[name] = glyph
        hmtx.metrics[name] = (advance, glyph.xMin)
        for table in face["cmap"].tables:
            if table.isUnicode():
                table.cmap[codepoint] = name
    face["maxp"].numGlyphs = len(order)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    font_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for weight, (out_name, style) in WEIGHTS.items():
            parts = []
            for subset in SUBSETS:
                face = TTFont(source_file(font_dir, subset, weight))
                face.flavor = None
                part = os.path.join(work, f"{subset}-{weight}.ttf")
                face.save(part)
                parts.append(part)
            merged = Merger().merge(parts)
            name_face(merged, style)
            add_accidentals(merged, style)
            target = os.path.join(out_dir, out_name)
            merged.save(target + ".tmp")
            os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()

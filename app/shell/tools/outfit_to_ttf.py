#!/usr/bin/env python3
"""Builds the theme's two TrueType faces from the Outfit web-font files.

The npm package ships each weight as separate subsets (latin, latin-ext) in WOFF2 and
WOFF. Each weight's subsets are decoded and merged into one TrueType file.

    outfit_to_ttf.py FONT_DIR OUT_DIR
"""
import os
import sys
import tempfile

from fontTools.merge import Merger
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
            target = os.path.join(out_dir, out_name)
            merged.save(target + ".tmp")
            os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()

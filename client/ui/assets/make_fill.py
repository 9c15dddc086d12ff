#!/usr/bin/python3
"""Builds fill.ttf: the characters of the text blocks the window draws that DejaVu Sans lacks
(pictographs among the symbols and dingbats, a few currency signs, letterlike symbols and number
forms), taken from Symbola at their own code points.

Run once with Debian's python3-fonttools and fonts-symbola; the result is committed.
"""
import sys
from fontTools import subset
from fontTools.ttLib import TTFont

SOURCE = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
# Keep in step with kTextRanges in src/fonts.cpp.
BLOCKS = [
    (0x00A0, 0x00FF),  # Latin-1 Supplement
    (0x0100, 0x017F),  # Latin Extended-A
    (0x0180, 0x024F),  # Latin Extended-B
    (0x0370, 0x03FF),  # Greek and Coptic
    (0x0400, 0x04FF),  # Cyrillic
    (0x1E00, 0x1EFF),  # Latin Extended Additional
    (0x2000, 0x206F),  # General Punctuation
    (0x20A0, 0x20CF),  # Currency Symbols
    (0x2100, 0x214F),  # Letterlike Symbols
    (0x2150, 0x218F),  # Number Forms
    (0x2190, 0x21FF),  # Arrows
    (0x2200, 0x22FF),  # Mathematical Operators
    (0x2500, 0x257F),  # Box Drawing
    (0x2580, 0x259F),  # Block Elements
    (0x25A0, 0x25FF),  # Geometric Shapes
    (0x2600, 0x26FF),  # Miscellaneous Symbols
    (0x2700, 0x27BF),  # Dingbats
]


def main(out):
    have = set(TTFont(DEJAVU).getBestCmap())
    font = TTFont(SOURCE)
    offered = set(font.getBestCmap())
    wanted = [cp for first, last in BLOCKS for cp in range(first, last + 1)
              if cp not in have and cp in offered]
    options = subset.Options()
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.hinting = False
    options.layout_features = []
    sub = subset.Subsetter(options)
    sub.populate(unicodes=wanted)
    sub.subset(font)
    for rec in font["name"].names:
        if rec.nameID in (1, 4, 6):
            rec.string = "voice-lumna fill"
    font.save(out)
    print(f"{len(wanted)} characters", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fill.ttf")

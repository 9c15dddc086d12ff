#!/usr/bin/python3
"""Builds icons.ttf: the three pictographs the interface shows that lie outside the 16-bit range
the GUI library stores characters in, moved to private-use code points it can draw.

Run once with Debian's python3-fonttools and fonts-symbola; the result is committed.
"""
import sys
from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

SOURCE = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"
# Keep in step with kIconMap in src/text.cpp.
ICONS = {0x1F50A: 0xE000,  # speaker with three sound waves
         0x1F399: 0xE001,  # studio microphone
         0x1F5D1: 0xE002}  # wastebasket


def main(out):
    font = TTFont(SOURCE)
    options = subset.Options()
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.hinting = False
    options.layout_features = []
    sub = subset.Subsetter(options)
    sub.populate(unicodes=list(ICONS))
    sub.subset(font)
    mapped = {}
    for table in font["cmap"].tables:
        if table.isUnicode():
            mapped.update({ICONS[cp]: g for cp, g in table.cmap.items() if cp in ICONS})
    tables = []
    for platform, encoding in ((0, 3), (3, 1)):
        t = CmapSubtable.newSubtable(4)
        t.platformID, t.platEncID, t.language, t.cmap = platform, encoding, 0, dict(mapped)
        tables.append(t)
    font["cmap"].tables = tables
    name = font["name"]
    for rec in name.names:
        if rec.nameID in (1, 4, 6):
            rec.string = "voice-lumna icons"
    font.save(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icons.ttf")

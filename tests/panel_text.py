"""The panel's text, read back from framebuffer memory.

    import panel_text
    rows = panel_text.read(fb)      fb: r5g6b5 memory of the 600 x 800 panel

The console draws each byte as a 12 x 22 glyph of the committed font
(tools/fontgen/sun12x22.psfu, the first 256 glyphs) in black on white, at a
grid of cells from the top left. So each cell is read back as the printable
character whose glyph it holds: a white cell is a blank, a cell that is no
glyph of the font (another drawing, a glyph drawn over in part) reads "?".
The rows come back with their trailing blanks removed, and the blank rows
after the last written one are left out.
"""

import os
import struct

WIDTH, HEIGHT = 600, 800
CELL_W, CELL_H = 12, 22
FONT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools",
                    "fontgen", "sun12x22.psfu")
BLACK, WHITE = 0x0000, 0xFFFF

_glyphs = None


def glyphs():
    """{tuple of 22 row bit masks: character} for the printable ASCII glyphs;
    where two characters share a glyph, the lower one."""
    global _glyphs
    if _glyphs is None:
        with open(FONT, "rb") as f:
            data = f.read()
        (header,) = struct.unpack_from("<I", data, 8)
        count, size, height, width = struct.unpack_from("<IIII", data, 16)
        if (width, height, size) != (CELL_W, CELL_H, 2 * CELL_H) or count < 256:
            raise SystemExit("panel_text: %s is not the console's 12 x 22 font" % FONT)
        table = {}
        for c in range(0x7e, 0x1f, -1):
            g = data[header + c * size:header + (c + 1) * size]
            table[tuple((g[2 * r] << 4) | (g[2 * r + 1] >> 4) for r in range(CELL_H))] = chr(c)
        _glyphs = table
    return _glyphs


def read(fb, width=WIDTH, height=HEIGHT):
    """The rows of text on the panel."""
    if len(fb) < width * height * 2:
        raise ValueError("panel_text: %d bytes of framebuffer, a %d x %d panel needs %d" %
                         (len(fb), width, height, width * height * 2))
    pixels = struct.unpack_from("<%dH" % (width * height), fb)
    table = glyphs()
    rows = []
    for row in range(height // CELL_H):
        text = ""
        for column in range(width // CELL_W):
            masks = []
            for r in range(CELL_H):
                at = (row * CELL_H + r) * width + column * CELL_W
                line = pixels[at:at + CELL_W]
                if any(p not in (BLACK, WHITE) for p in line):
                    masks = None
                    break
                bits = 0
                for p in line:
                    bits = (bits << 1) | (p == BLACK)
                masks.append(bits)
            text += table.get(tuple(masks), "?") if masks is not None else "?"
        rows.append(text.rstrip(" "))
    while rows and not rows[-1]:
        rows.pop()
    return rows

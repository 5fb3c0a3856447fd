#!/usr/bin/env python3
"""Writes port_glyphs.txt: what the program needs to draw a port's name on the panel at run time,
rendered from panel.svg by the same renderer as the pictures, so no renderer is needed to run it.

  port_glyphs.py PANEL.SVG BACK.BMP BACKPART.BMP OUT.TXT

For each of the four places the panel shows the port (the line status window, the port controls,
the badge unlit and lit), the rectangle the name may take, where the text is anchored and how
wide it may be, the panel's pixels there without the name ("blank") and the colour the name's
ink takes at each of those pixels ("ink", the glass and glow over it included), and a hash of
the committed pictures' pixels there, so the program draws only on these pictures. For each font
and size the places use, the coverage of each printable ASCII character and of the ellipsis, its
offset from the pen and its advance. Needs rsvg-convert and ImageMagick's convert.
"""
import re
import subprocess
import sys
import tempfile
import os
from xml.sax.saxutils import escape

W, H = 300, 480
# id, rectangle (L, T, R, B; R and B exclusive), picture ("back" or "part"), font key, widest
# the text may be, sizes from the art's own down to the smallest.
PLACES = [
    ("portLabel", (70, 87, 152, 103), "back", "label", 76, [9, 8.5, 8, 7.5, 7]),
    ("portName", (27, 373, 153, 396), "back", "name", 112, [16, 15, 14, 13, 12, 11, 10]),
    ("portBadge", (25, 443, 129, 456), "back", "badge", 96, [9, 8.5, 8, 7.5, 7]),
    ("portBadgeLit", (25, 443, 129, 456), "part", "badge", 96, [9, 8.5, 8, 7.5, 7]),
]
CHARS = [chr(c) for c in range(0x20, 0x7F)] + ["\u2026"]


def run(*args):
    subprocess.run(args, check=True)


def raw_rgb(png, w, h):
    data = subprocess.run(["convert", png, "-alpha", "off", "-depth", "8", "rgb:-"], check=True,
                          capture_output=True).stdout
    assert len(data) == w * h * 3, (png, len(data))
    return data


def render(svg_text, work, name, w, h, background="#000000"):
    src = os.path.join(work, name + ".svg")
    png = os.path.join(work, name + ".png")
    with open(src, "w", encoding="utf-8") as f:
        f.write(svg_text)
    run("rsvg-convert", "--width", str(w), "--height", str(h), "--background-color", background,
        "-o", png, src)
    return raw_rgb(png, w, h)


def text_element(svg, ident):
    m = re.search(r'(<text\b[^>]*\bid="%s"[^>]*>)([^<]*)(</text>)' % ident, svg)
    if not m:
        sys.exit("port_glyphs: no text element %s" % ident)
    return m


def attr(tag, name):
    m = re.search(r'\b%s="([^"]*)"' % name, tag)
    return m.group(1) if m else None


def lit(svg):
    return svg.replace("/*LIT-SWITCH*/ .lit { display: none }", ".lit { display: inline }")


def patch(rgb, rect):
    l, t, r, b = rect
    out = bytearray()
    for y in range(t, b):
        out += rgb[(y * W + l) * 3:(y * W + r) * 3]
    return bytes(out)


def fnv(rgb_patch):
    h = 0xcbf29ce484222325
    for i in range(0, len(rgb_patch), 3):
        v = (rgb_patch[i] << 16) | (rgb_patch[i + 1] << 8) | rgb_patch[i + 2]
        for k in range(4):
            h ^= (v >> (8 * k)) & 0xFF
            h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def bmp_rgb(path, work):
    png = os.path.join(work, os.path.basename(path) + ".png")
    run("convert", path, png)
    return raw_rgb(png, W, H)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    svg = open(argv[1], encoding="utf-8").read()
    out = []
    style = re.search(r"<style>.*?</style>", svg, re.S).group(0)
    with tempfile.TemporaryDirectory() as work:
        pictures = {"back": bmp_rgb(argv[2], work), "part": bmp_rgb(argv[3], work)}
        # The panel without any of the names, and with each name's text turned into a block of
        # its colour, as the unlit and the lit drawing.
        blank, ink = svg, svg
        styles = {}
        for ident, rect, _, key, _, _ in PLACES:
            m = text_element(svg, ident)
            tag = m.group(1)
            styles.setdefault(key, tag)
            blank = blank.replace(m.group(0), m.group(1) + m.group(3))
            l, t, r, b = rect
            block = '<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>' % (
                l, t, r - l, b - t, attr(tag, "fill"))
            ink = ink.replace(m.group(0), block)
        drawn = {
            ("blank", "back"): render(blank, work, "blank", W, H),
            ("blank", "part"): render(lit(blank), work, "blank-lit", W, H),
            ("ink", "back"): render(ink, work, "ink", W, H),
            ("ink", "part"): render(lit(ink), work, "ink-lit", W, H),
        }
        for ident, rect, picture, key, widest, sizes in PLACES:
            m = text_element(svg, ident)
            tag = m.group(1)
            anchor = attr(tag, "text-anchor") or "start"
            out.append("place %s %s %d %d %d %d %s %s %s %d %s" % (
                ident, picture, *rect, anchor, attr(tag, "x"), attr(tag, "y"), widest, key))
            out.append("hash %016x" % fnv(patch(pictures[picture], rect)))
            out.append("blank " + patch(drawn[("blank", picture)], rect).hex())
            out.append("ink " + patch(drawn[("ink", picture)], rect).hex())
        seen = set()
        for ident, _, _, key, _, sizes in PLACES:
            if key in seen:
                continue
            seen.add(key)
            # The glyphs are drawn with the place's baseline a fraction of a pixel down, as the
            # panel draws them there.
            baseline = float(attr(text_element(svg, ident).group(1), "y"))
            out += fonts(styles[key], style, key, sizes, baseline - int(baseline), work)
    with open(argv[4], "w", encoding="ascii") as f:
        f.write("# Written by art/port_glyphs.py from panel.svg; do not edit.\n")
        f.write("\n".join(out) + "\n")


def styled(tag, size, base):
    """A text element's opening tag at another font size, letter spacing scaled with it, white,
    anchored at its start, with no id or position."""
    tag = re.sub(r'\b(id|x|y|text-anchor|fill)="[^"]*"\s*', "", tag)
    spacing = float(attr(tag, "letter-spacing") or 0) * size / base
    tag = re.sub(r'\b(font-size|letter-spacing)="[^"]*"\s*', "", tag)
    return tag.replace("<text ", '<text font-size="%g" letter-spacing="%g" fill="#ffffff" ' %
                       (size, spacing), 1), spacing


def fonts(tag, style, key, sizes, phase, work):
    base = float(attr(tag, "font-size"))
    lines = []
    for size in sizes:
        t, spacing = styled(tag, size, base)
        cell_w, cell_h, cols = 64, 48, 16
        rows = (len(CHARS) + cols - 1) // cols
        gw, gh = cell_w * cols, cell_h * rows
        parts, runs = [], []
        for i, c in enumerate(CHARS):
            x, y = (i % cols) * cell_w + 16, (i // cols) * cell_h + 32
            parts.append('%s x="%d" y="%g">%s</text>' % (t[:-1], x, y + phase, escape(c)))
        doc = '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d">%s%s</svg>' % (
            gw, gh, style, "".join(parts))
        grid = render(doc, work, "g-%s-%g" % (key, size), gw, gh)
        # Advances: each character 20 times before an H, against the H alone.
        row_h, run_w = 40, 60 + 20 * 40
        for i, c in enumerate(CHARS + ["H"]):
            text = "H" if c == "H" and i == len(CHARS) else c * 20 + "H"
            runs.append('%s x="10" y="%d">%s</text>' % (t[:-1], i * row_h + 28, escape(text)))
        doc = '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d">%s%s</svg>' % (
            run_w, row_h * (len(CHARS) + 1), style, "".join(runs))
        strip = render(doc, work, "r-%s-%g" % (key, size), run_w, row_h * (len(CHARS) + 1))

        def right_edge(row):
            edge = 0
            for y in range(row * row_h, (row + 1) * row_h):
                line = strip[y * run_w * 3:(y + 1) * run_w * 3]
                for x in range(run_w - 1, edge - 1, -1):
                    if line[x * 3]:
                        edge = max(edge, x + 1)
                        break
            return edge
        h_alone = right_edge(len(CHARS))
        lines.append("font %s %g %d %g" % (key, size, len(CHARS), spacing))
        for i, c in enumerate(CHARS):
            advance = (right_edge(i) - h_alone) / 20.0  # advance plus letter spacing
            ox, oy = (i % cols) * cell_w + 16, (i // cols) * cell_h + 32
            l0, t0, r0, b0 = cell_w, cell_h, -1, -1
            cx, cy = (i % cols) * cell_w, (i // cols) * cell_h
            for y in range(cy, cy + cell_h):
                for x in range(cx, cx + cell_w):
                    if grid[(y * gw + x) * 3]:
                        l0, t0 = min(l0, x - cx), min(t0, y - cy)
                        r0, b0 = max(r0, x - cx), max(b0, y - cy)
            if r0 < 0:
                lines.append("g %d %.2f 0 0 0 0 -" % (ord(c), advance))
                continue
            cov = bytearray()
            for y in range(cy + t0, cy + b0 + 1):
                for x in range(cx + l0, cx + r0 + 1):
                    cov.append(grid[(y * gw + x) * 3])
            lines.append("g %d %.2f %d %d %d %d %s" % (
                ord(c), advance, cx + l0 - ox, cy + t0 - oy, r0 - l0 + 1, b0 - t0 + 1, cov.hex()))
    return lines


if __name__ == "__main__":
    main(sys.argv)

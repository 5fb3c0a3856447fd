#!/usr/bin/env python3
"""Writes variants of panel.svg.

  variant.py port NAME PANEL.SVG OUT.SVG   the panel with NAME where it shows the port (COM1)
  variant.py icon PANEL.SVG OUT.SVG        the desktop icon: the drive keys, forward lit

The port name is outside input: it is written as XML character data, escaped, and is never
passed to a shell or to a program as anything but the text of a file. Where a long name does not
fit its place it is drawn smaller, down to a floor, and then shortened in the middle with an
ellipsis. Widths are measured by drawing the text with rsvg-convert and reading its inked box
with ImageMagick's identify. Needs only the standard library besides those two programs.
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

# Where the panel shows the port: the id of its text element, the widest the text may be, and the
# smallest font size it may shrink to before it is shortened. The lit badge repeats the badge.
PLACES = [
    ("portLabel", 76, 7.0),    # right of the PORT label in the line status window
    ("portName", 112, 10.0),   # the large name in the port controls well
    ("portBadge", 96, 7.0),    # the badge at the bottom, lit when the port is open
]
SAME_AS = {"portBadgeLit": "portBadge"}
ELLIPSIS = "\u2026"


def text_element(svg, ident):
    m = re.search(r'(<text\b[^>]*\bid="%s"[^>]*>)([^<]*)(</text>)' % ident, svg)
    if not m:
        sys.exit("variant: no text element with id %s in the panel" % ident)
    return m


def attr(tag, name):
    m = re.search(r'\b%s="([^"]*)"' % name, tag)
    return m.group(1) if m else None


def set_attr(tag, name, value):
    if attr(tag, name) is None:
        return tag.replace("<text ", '<text %s="%s" ' % (name, value), 1)
    return re.sub(r'\b%s="[^"]*"' % name, '%s="%s"' % (name, value), tag, count=1)


class Measurer:
    """Measures the inked width of one text element, drawn alone with the panel's styles."""

    def __init__(self, svg, work):
        m = re.search(r"<style>.*?</style>", svg, re.S)
        self.style = m.group(0) if m else ""
        self.work = work
        self.count = 0

    def width(self, tag, text):
        tag = set_attr(set_attr(set_attr(tag, "x", "10"), "y", "40"), "text-anchor", "start")
        tag = re.sub(r'\bid="[^"]*"\s*', "", tag)
        doc = ('<svg xmlns="http://www.w3.org/2000/svg" width="1600" height="60">%s%s%s</text></svg>'
               % (self.style, tag, escape(text)))
        self.count += 1
        src = os.path.join(self.work, "m%d.svg" % self.count)
        png = os.path.join(self.work, "m%d.png" % self.count)
        with open(src, "w", encoding="utf-8") as f:
            f.write(doc)
        subprocess.run(["rsvg-convert", "-o", png, src], check=True)
        box = subprocess.run(["identify", "-format", "%@", png], check=True,
                             capture_output=True, text=True).stdout
        m = re.match(r"(\d+)x(\d+)", box)
        return int(m.group(1)) if m else 0


def scaled(tag, factor):
    """The element with its font size and letter spacing multiplied by factor."""
    for name in ("font-size", "letter-spacing"):
        value = attr(tag, name)
        if value is not None:
            tag = set_attr(tag, name, "%g" % round(float(value) * factor, 2))
    return tag


def fit(measurer, tag, name, max_width, min_size):
    """The element and text that show name within max_width: smaller first, then shortened."""
    size = float(attr(tag, "font-size") or 16)
    factor = 1.0
    while True:
        candidate = scaled(tag, factor)
        if measurer.width(candidate, name) <= max_width:
            return candidate, name
        if size * factor <= min_size:
            break
        factor = max(factor - 0.5 / size, min_size / size)
    # At the smallest size: keep as much of both ends as fits around an ellipsis, the end a
    # little longer, since a device path differs from its neighbours at the end.
    lo, hi = 1, len(name) - 1
    best = name[:1] + ELLIPSIS
    while lo <= hi:
        keep = (lo + hi) // 2
        head = keep * 2 // 5
        text = name[:head] + ELLIPSIS + name[len(name) - (keep - head):]
        if measurer.width(candidate, text) <= max_width:
            best, lo = text, keep + 1
        else:
            hi = keep - 1
    return candidate, best


def port_variant(svg, name):
    if not name or any(ord(c) < 0x20 or ord(c) == 0x7F for c in name):
        sys.exit("variant: the port name must be non-empty and hold no control characters")
    with tempfile.TemporaryDirectory() as work:
        measurer = Measurer(svg, work)
        chosen = {}
        for ident, max_width, min_size in PLACES:
            m = text_element(svg, ident)
            chosen[ident] = fit(measurer, m.group(1), name, max_width, min_size)
    for ident, source in list(SAME_AS.items()):
        m = text_element(svg, ident)
        tag = m.group(1)
        for a in ("font-size", "letter-spacing"):
            value = attr(chosen[source][0], a)
            if value is not None:
                tag = set_attr(tag, a, value)
        chosen[ident] = (tag, chosen[source][1])
    for ident, (tag, text) in chosen.items():
        m = text_element(svg, ident)
        svg = svg[:m.start()] + tag + escape(text) + m.group(3) + svg[m.end():]
    return svg


def icon_variant(svg):
    """The square around the drive keys, on the panel's dark ground, with only the forward key
    lit. The other lit elements are taken out rather than hidden, so the icon needs no more of a
    renderer's CSS than the panel's class rules."""
    ns = {"svg": "http://www.w3.org/2000/svg", "xlink": "http://www.w3.org/1999/xlink"}
    ET.register_namespace("", ns["svg"])
    ET.register_namespace("xlink", ns["xlink"])
    root = ET.fromstring(svg.replace("/*LIT-SWITCH*/ .lit { display: none }", ".lit { display: inline }"))
    for lit in root.iter("{%s}g" % ns["svg"]):
        if lit.get("class") == "lit":
            for group in list(lit):
                if group.get("clip-path") != "url(#cUp)":
                    lit.remove(group)
    x, y, w, h = 77, 193, 148, 108
    side = max(w, h)
    left, top = x - (side - w) / 2, y - (side - h) / 2
    root.set("width", "256")
    root.set("height", "256")
    root.set("viewBox", "%g %g %g %g" % (left, top, side, side))
    # The drawing, clipped to the keys, over a rounded dark square.
    crop = ET.Element("{%s}clipPath" % ns["svg"], id="iconCrop")
    ET.SubElement(crop, "{%s}rect" % ns["svg"], x=str(x), y=str(y), width=str(w), height=str(h), rx="6")
    ground = ET.Element("{%s}rect" % ns["svg"], x="%g" % left, y="%g" % top, width=str(side),
                        height=str(side), rx="18", fill="#1d1f22")
    drawing = ET.Element("{%s}g" % ns["svg"], {"clip-path": "url(#iconCrop)"})
    for child in list(root):
        if child.tag in ("{%s}style" % ns["svg"], "{%s}defs" % ns["svg"]):
            continue
        root.remove(child)
        drawing.append(child)
    defs = root.find("svg:defs", ns)
    (defs if defs is not None else root).append(crop)
    root.append(ground)
    root.append(drawing)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"


def main(argv):
    if len(argv) == 5 and argv[1] == "port":
        name, src, out = argv[2], argv[3], argv[4]
        result = port_variant(open(src, encoding="utf-8").read(), name)
    elif len(argv) == 4 and argv[1] == "icon":
        src, out = argv[2], argv[3]
        result = icon_variant(open(src, encoding="utf-8").read())
    else:
        sys.exit(__doc__)
    with open(out, "w", encoding="utf-8") as f:
        f.write(result)


if __name__ == "__main__":
    main(sys.argv)

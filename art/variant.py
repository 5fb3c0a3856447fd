#!/usr/bin/env python3
"""Writes variants of panel.svg.

  variant.py icon PANEL.SVG OUT.SVG        the desktop icon: the drive keys, forward lit

Needs only the standard library.
"""
import sys
import xml.etree.ElementTree as ET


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
    if len(argv) == 4 and argv[1] == "icon":
        src, out = argv[2], argv[3]
        result = icon_variant(open(src, encoding="utf-8").read())
    else:
        sys.exit(__doc__)
    with open(out, "w", encoding="utf-8") as f:
        f.write(result)


if __name__ == "__main__":
    main(sys.argv)

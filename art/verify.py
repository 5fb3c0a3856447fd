#!/usr/bin/env python3
"""Check back.bmp and backpart.bmp against each other and the region table.

Usage: verify.py BACK.bmp BACKPART.bmp REGIONS.txt

Both files must be 300 x 480, 24-bit, uncompressed (BI_RGB) Windows
bitmaps.  Outside the rectangles of the region table they must agree pixel
for pixel (so a rectangle copied one column wider, as the RTS lamp
sometimes is, still matches its surroundings); inside every rectangle the
lit picture must differ plainly from the unlit one.  Prints one line per finding and exits 1 on any failure.
"""

import struct
import sys

WIDTH, HEIGHT = 300, 480
# A rectangle counts as "plainly different" when at least this share of its
# pixels changed by more than CHANGED_LEVEL on some channel, and the mean
# change over all its pixels and channels is at least MEAN_LEVEL.
CHANGED_SHARE = 0.25
CHANGED_LEVEL = 24
MEAN_LEVEL = 20.0


class BadBitmap(Exception):
    pass


def read_bmp(path):
    """Return (width, height, rows) with rows[y][x] = (r, g, b), top row first."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 54:
        raise BadBitmap(f"{path}: too short for the bitmap headers")
    if data[:2] != b"BM":
        raise BadBitmap(f"{path}: does not start with BM")
    file_size, _, offset = struct.unpack_from("<IIL", data, 2)
    header_size, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
    if file_size != len(data):
        raise BadBitmap(f"{path}: header says {file_size} bytes, file has {len(data)}")
    if header_size != 40:
        raise BadBitmap(f"{path}: info header is {header_size} bytes, expected 40 (BITMAPINFOHEADER)")
    if planes != 1 or bits != 24:
        raise BadBitmap(f"{path}: {bits} bits per pixel in {planes} planes, expected 24 in 1")
    if compression != 0:
        raise BadBitmap(f"{path}: compression {compression}, expected 0 (BI_RGB)")
    bottom_up = height > 0
    height = abs(height)
    stride = (width * 3 + 3) & ~3
    if offset + stride * height > len(data):
        raise BadBitmap(f"{path}: pixel data runs past the end of the file")
    rows = []
    for y in range(height):
        stored = (height - 1 - y) if bottom_up else y
        start = offset + stored * stride
        row = data[start:start + width * 3]
        rows.append([(row[i + 2], row[i + 1], row[i]) for i in range(0, width * 3, 3)])
    return width, height, rows


def read_regions(path):
    regions = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                name, *coords = line
                regions.append((name, *map(int, coords)))
    return regions


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    back_path, part_path, regions_path = argv[1:]
    failures = 0
    try:
        back = read_bmp(back_path)
        part = read_bmp(part_path)
    except (OSError, BadBitmap) as e:
        print(f"FAIL {e}")
        return 1
    for path, (w, h, _) in ((back_path, back), (part_path, part)):
        if (w, h) != (WIDTH, HEIGHT):
            print(f"FAIL {path}: {w} x {h}, expected {WIDTH} x {HEIGHT}")
            failures += 1
    if failures:
        return 1
    back_px, part_px = back[2], part[2]
    regions = read_regions(regions_path)

    inside = [[False] * WIDTH for _ in range(HEIGHT)]
    for _, left, top, right, bottom in regions:
        for y in range(top, bottom):
            for x in range(left, right):
                inside[y][x] = True

    outside_diffs = [(x, y) for y in range(HEIGHT) for x in range(WIDTH)
                     if not inside[y][x] and back_px[y][x] != part_px[y][x]]
    if outside_diffs:
        x, y = outside_diffs[0]
        print(f"FAIL {len(outside_diffs)} pixels differ outside the rectangles, first at x {x} y {y}")
        failures += 1
    else:
        print("ok   the pictures agree outside the rectangles")

    for name, left, top, right, bottom in regions:
        total = changed = 0
        level_sum = 0
        for y in range(top, bottom):
            for x in range(left, right):
                d = [abs(a - b) for a, b in zip(back_px[y][x], part_px[y][x])]
                total += 1
                level_sum += sum(d)
                changed += max(d) > CHANGED_LEVEL
        share = changed / total
        mean = level_sum / (3 * total)
        verdict = "ok  " if share >= CHANGED_SHARE and mean >= MEAN_LEVEL else "FAIL"
        failures += verdict == "FAIL"
        print(f"{verdict} {name:<12} {changed:5d}/{total:<5d} pixels changed, mean change {mean:5.1f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Finds the parts of a picture of a window that tests wait for.

Widgets inside a Qt window have no X windows of their own, so a test that must
know what the window shows (an outline, an inbox grown for a rename) looks at a
picture of it, taken with `import -window`.

  window_look.py PICTURE vruns COLOR MIN   vertical runs of exactly COLOR, at
                                           least MIN pixels long: "x top length"
                                           a line
  window_look.py PICTURE has COLOR         exit status 0 when a pixel has COLOR
"""
import re
import subprocess
import sys


def mask(path, color):
    """One byte a pixel, 255 where the picture has exactly `color`; and the width."""
    with open(path, "rb") as png:
        header = png.read(24)  # the signature, then IHDR: length, type, width, height
    w = int.from_bytes(header[16:20], "big")
    raw = subprocess.check_output(["convert", path, "-alpha", "off", "-fill", "black", "+opaque", color,
                                   "-fill", "white", "-opaque", color, "-colorspace", "gray",
                                   "-depth", "8", "gray:-"])
    return raw, w


def main():
    path, query, color = sys.argv[1], sys.argv[2], sys.argv[3]
    raw, w = mask(path, color)
    if query == "has":
        sys.exit(0 if b"\xff" in raw else 1)
    if query == "vruns":
        least = int(sys.argv[4])
        for x in range(w):
            for run in re.finditer(rb"\xff+", raw[x::w]):
                if run.end() - run.start() >= least:
                    print(x, run.start(), run.end() - run.start())
        return
    sys.exit("unknown query " + query)


if __name__ == "__main__":
    main()

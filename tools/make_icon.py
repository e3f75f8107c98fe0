#!/usr/bin/env python3
"""Draws the program's icon, a tied parcel, and writes it as a .ico file.

    python3 tools/make_icon.py velmor.ico

The file holds 16x16 and 32x32 images, 32-bit BGRA with an AND mask for
systems that ignore alpha. The output depends on nothing but this script.
"""
import struct
import sys

SIZES = (16, 32)

TRANSPARENT = (0, 0, 0, 0)
OUTLINE = (0x40, 0x28, 0x10, 0xFF)
BOX = (0xC8, 0x8C, 0x50, 0xFF)
LID = (0xE0, 0xAC, 0x70, 0xFF)
STRING = (0xB0, 0x20, 0x20, 0xFF)


def pick_colour(x, y, size):
    """Colour of pixel (x, y), y counted from the top, on a size-wide grid."""
    # Work on a 16-unit grid so that both sizes show the same drawing.
    u = x * 16 // size
    v = y * 16 // size
    if u < 1 or u > 14 or v < 2 or v > 14:
        return TRANSPARENT
    if u in (1, 14) or v in (2, 14):
        return OUTLINE
    if u in (7, 8) or v == 8:
        return STRING
    if v < 6:
        return LID
    return BOX


def build_image(size):
    """One icon image: BITMAPINFOHEADER, colour rows, mask rows (bottom-up)."""
    rows = [[pick_colour(x, y, size) for x in range(size)] for y in range(size)]
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = bytearray()
    for row in reversed(rows):
        for red, green, blue, alpha in row:
            colours += bytes((blue, green, red, alpha))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, colour in enumerate(row):
            if colour[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(colours) + bytes(mask)


def build_icon():
    images = [build_image(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_icon.py OUTPUT.ico\n")
        return 2
    with open(sys.argv[1], "wb") as output:
        output.write(build_icon())
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_unvelmor: small archives, whole and
damaged, with the names and links a hostile archive would try.

Usage: make_unvelmor_seeds.py FOLDER   (tests/fuzz/corpus/fuzz_unvelmor)

The corpus holds one more seed, packed_by_velmor: the packer's own archive
of a small tree (two roots, a read-only file, names with 1252 letters, an
empty folder and empty files).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from archive_bytes import archive, entry  # noqa: E402


WORKED = archive(entry("A", 0x10, b"docs"), entry("A", 0, b"docs\\a.txt", b"hello"))
TREE = archive(entry("A", 0x11, b"ro"), entry("A", 0x01, b"ro\\f", b"read-only"),
               entry("A", 0, b"empty"), entry("A", 0x10, b"empty folder"),
               entry("B", 0, b"caf\xe9 \x80\x81\x9d", b"1252"),
               entry("E", 0, b"noise", bytes((i * 7919) % 251 for i in range(700))))
SPOILED = entry("A", 0, b"x", b"spoiled" * 10)[:-1] + b"\0"
SEEDS = {
    "empty_archive": archive(),
    "worked_example": WORKED,
    "tree": TREE,
    "traversal": archive(*[entry("A", 0, n, b"x") for n in
                           (b"..\\x", b"\\x", b"a\\\\b", b"a\\.\\b", b"a/b", b"a\\", b"c:x")]),
    "planted_links": archive(entry("B", 0, b"sentinel", b"x"), entry("C", 0, b"up\\sentinel", b"x"),
                             entry("C", 0, b"file", b"x"), entry("D", 0x10, b"tmp"),
                             entry("C", 0x10, b"up")),
    "file_then_folder": archive(entry("A", 0, b"x", b"f"), entry("A", 0, b"x\\y", b"g"),
                                entry("A", 0x10, b"x"), entry("A", 0x10, b"d"),
                                entry("A", 0, b"d", b"h")),
    "duplicate_names": archive(entry("A", 0, b"same", b"1"), entry("A", 0, b"same", b"2")),
    "truncated_stream": TREE[:-100],
    "truncated_header": WORKED[:40],
    "flipped_stream": WORKED[:-3] + bytes([WORKED[-3] ^ 0xFF]) + WORKED[-2:],
    "count_over": archive(entry("A", 0, b"f", b"x"), count=2),
    "trailing_junk": WORKED + b"junk",
    "longer_than_size": archive(entry("A", 0, b"bomb", b"\0" * 3000, size=10)),
    "long_name": archive(entry("A", 0, b"\xe9" * 252, b"x")),
    # Names from code pages 932 (second bytes 5C) and 1251 (98 undefined).
    "code_page_names": archive(entry("A", 0x10, b"\x95\x5c"),
                               entry("A", 0, b"\x95\x5c\\\x83\x5c.txt", b"j"),
                               entry("B", 0, b"\xcf\xf0\xe8\\\x98", b"c"),
                               entry("C", 0, b"up\\\xe8\xa1\xa8", b"u")),
    # A spoiled stream between sound ones, and names like temporaries.
    "damaged_middle": archive(entry("A", 0, b"a.txt", b"first"), SPOILED,
                              entry("A", 0x10, b".unvelmor-1-0.tmp"), entry("A", 0, b"c.txt", b"last")),
}

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)

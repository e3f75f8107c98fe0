"""Archives built byte by byte, for the reader's tests and fuzz seeds."""
import struct
import zlib


def entry(letter, attributes, name, data=b"", size=None, stream=None):
    """One entry: header, name and NUL, then the level-9 stream of data (or
    the stream given), with the size of data unless another is given."""
    if stream is None:
        stream = zlib.compress(data, 9) if data else b""
    size = len(data) if size is None else size
    return (struct.pack(">HcBII8x", 20 + len(name) + 1, letter.encode(), attributes, size,
                        len(stream)) + name + b"\0" + stream)


def folder(letter, name, attributes=0x10):
    return entry(letter, attributes, name)


def archive(*entries, count=None):
    """The archive header, with the number of entries unless another count
    is given, then the entries."""
    count = len(entries) if count is None else count
    return b"CB" + struct.pack(">H4x", count) + b"".join(entries)


def layout(data):
    """(offset of each entry, offset of its stream, its end) of an archive."""
    parts, offset = [], 8
    while offset < len(data):
        length, _, _, _, packed = struct.unpack(">HcBII", data[offset:offset + 12])
        parts.append((offset, offset + length, offset + length + packed))
        offset += length + packed
    return parts

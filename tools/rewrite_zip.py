"""Writes a zip again in a fixed form, so that every build of a commit gives
the same bytes: CPack lists the files in the order the file system gives
them and dates them in local time. Here the entries are sorted by name,
dated SOURCE_DATE_EPOCH in UTC (without it they keep their own dates),
made on Unix with mode 0755 for folders and programs (.exe) and 0644 for
the rest, with no extra fields, and deflated at level 9.

    python3 rewrite_zip.py ZIP
"""
import os
import sys
import time
import zipfile

EARLIEST = (1980, 1, 1, 0, 0, 0)  # a zip's dates start there


def fixed_entry(old, date):
    entry = zipfile.ZipInfo(old.filename, date or old.date_time)
    entry.create_system = 3
    if old.is_dir():
        entry.external_attr = 0o40755 << 16 | 0x10
    elif old.filename.lower().endswith(".exe"):
        entry.external_attr = 0o100755 << 16
    else:
        entry.external_attr = 0o100644 << 16
    entry.compress_type = zipfile.ZIP_STORED if old.is_dir() else zipfile.ZIP_DEFLATED
    return entry


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    date = max(time.gmtime(int(epoch))[:6], EARLIEST) if epoch else None
    with zipfile.ZipFile(path) as old:
        entries = [(info, old.read(info)) for info in old.infolist()]
    temporary = path + ".new"
    with zipfile.ZipFile(temporary, "w") as new:
        for info, data in sorted(entries, key=lambda entry: entry[0].filename):
            new.writestr(fixed_entry(info, date), data, compresslevel=9)
    os.replace(temporary, path)


main()

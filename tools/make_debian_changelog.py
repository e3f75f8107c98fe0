"""Writes the Debian package's changelog.gz from CHANGELOG.md: one entry per
"## VERSION (YYYY-MM-DD)" section, newest first, its "- " items as the
entry's lines. Fails unless the newest section is the project's version,
so that the package cannot ship a changelog that stops short of it.

    python3 make_debian_changelog.py CHANGELOG.md VERSION MAINTAINER OUT.gz
"""
import datetime
import email.utils
import gzip
import re
import sys
import textwrap

HEADING = re.compile(r"^## (\S+) \((\d{4})-(\d{2})-(\d{2})\)$")


def read_sections(path):
    sections = []
    with open(path, encoding="utf-8") as changelog:
        for line in changelog:
            line = line.rstrip("\n")
            heading = HEADING.match(line)
            if heading:
                date = datetime.datetime(*map(int, heading.groups()[1:]), tzinfo=datetime.timezone.utc)
                sections.append((heading.group(1), date, []))
            elif sections and line.startswith("- "):
                sections[-1][2].append(line[2:])
            elif sections and line.startswith("  ") and sections[-1][2]:
                sections[-1][2][-1] += " " + line.strip()
    return sections


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    source, version, maintainer, output = sys.argv[1:]
    sections = read_sections(source)
    if not sections or sections[0][0] != version:
        sys.exit("%s: the newest section is %s, not the project's version %s"
                 % (source, sections[0][0] if sections else "missing", version))
    text = []
    for number, date, items in sections:
        text.append("velmor (%s) unstable; urgency=medium\n\n" % number)
        for item in items:
            text.append(textwrap.fill(item, width=78, initial_indent="  * ",
                                      subsequent_indent="    ") + "\n")
        text.append("\n -- %s  %s\n\n" % (maintainer, email.utils.format_datetime(date)))
    # No name and no time in the gzip header: the same bytes at every build.
    with open(output, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as packed:
            packed.write("".join(text).rstrip("\n").encode("utf-8") + b"\n")


main()

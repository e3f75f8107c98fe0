"""Prints the text a terminal would show for the bytes read from stdin.

Enough of a terminal for what Wine's console writes to a pseudo-terminal:
printable text, CR, LF, cursor forward (CSI n C) and erase to end of line
(CSI K); other control sequences (cursor visibility, titles) change nothing
that is shown. Trailing blanks are dropped from every line.
"""
import re
import sys

SEQUENCE = re.compile(r"\x1b\[([0-9;?]*)([@-~])|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)")


def render(text):
    lines = []
    line = []
    column = 0
    position = 0
    while position < len(text):
        match = SEQUENCE.match(text, position)
        if match:
            position = match.end()
            parameters, final = match.group(1), match.group(2)
            if final == "C":
                column += int(parameters or "1")
            elif final == "K":
                del line[column:]
            continue
        unit = text[position]
        position += 1
        if unit == "\r":
            column = 0
        elif unit == "\n":
            lines.append("".join(line).rstrip())
            line = []
            column = 0
        elif unit >= " ":
            while len(line) < column:
                line.append(" ")
            if column < len(line):
                line[column] = unit
            else:
                line.append(unit)
            column += 1
    if line:
        lines.append("".join(line).rstrip())
    return "".join(each + "\n" for each in lines)


def main():
    text = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    sys.stdout.write(render(text))


if __name__ == "__main__":
    main()

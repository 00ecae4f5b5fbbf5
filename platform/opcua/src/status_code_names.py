"""Writes the C++ table of OPC UA status-code names from StatusCode.csv.

StatusCode.csv is the status-code table of the OPC UA standard in the
form the OPC Foundation publishes it ("Name,Code,Description"); the copy here
was taken from the data of node-opcua-status-code 2.157.0, the package the
OPC UA tests install, and a test compares the two. Rows are sorted by code so
that the client can look a code up by binary search; a name or code that is
malformed or given twice fails the build."""
import csv
import re
import sys


def rows(path):
    seen_names, seen_codes, out = set(), set(), []
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        if next(reader, None) != ["Name", "Code", "Description"]:
            raise SystemExit("%s: the first row must be Name,Code,Description" % path)
        for number, row in enumerate(reader, start=2):
            if len(row) != 3 or not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]*", row[0]) or \
                    not re.fullmatch(r"0x[0-9A-Fa-f]{8}", row[1]):
                raise SystemExit("%s:%d: not a status code row: %r" % (path, number, row))
            name, code = row[0], int(row[1], 16)
            if code & 0xFFFF or name in seen_names or code in seen_codes:
                raise SystemExit("%s:%d: %s 0x%08X has flag bits set or is given twice" % (path, number, name, code))
            seen_names.add(name)
            seen_codes.add(code)
            out.append((code, name))
    return sorted(out)


def main(source, target):
    lines = ["// Generated from %s. Do not edit." % source.rsplit("/", 1)[-1]]
    lines += ["{0x%08Xu, \"%s\"}," % (code, name) for code, name in rows(source)]
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

"""Reads an SST record and its CONTINUE records (raw, headers included) from a file
with xlrd's own SST reader and prints the strings and their formatting runs as JSON,
so the tests can check what the writer made against a reader that is not theirs."""
import json
import struct
import sys

import xlrd.book


def main(path):
    with open(path, "rb") as f:
        raw = f.read()
    pieces = []
    at = 0
    while at + 4 <= len(raw):
        rid, size = struct.unpack("<HH", raw[at:at + 4])
        if pieces and rid != 0x003C:
            break
        pieces.append(raw[at + 4:at + 4 + size])
        at += 4 + size
    nstrings = struct.unpack("<i", pieces[0][4:8])[0]
    strings, runs = xlrd.book.unpack_SST_table(pieces, nstrings)
    print(json.dumps({"strings": strings, "runs": {str(k): v for k, v in runs.items()}}))


if __name__ == "__main__":
    main(sys.argv[1])

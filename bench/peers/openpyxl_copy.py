#!/usr/bin/python3
"""Peer: openpyxl copying cell values (formulas as their text) and number formats.

    openpyxl_copy.py merge OUT_FILE SOURCE...
    openpyxl_copy.py split OUT_DIR SOURCE

Reads in read-only mode and writes in write-only mode, the fastest openpyxl offers.
Fonts, fills, widths and merges are not carried: this is the cheap end of copying.
"""

import sys
from pathlib import Path

from openpyxl import Workbook, load_workbook
from openpyxl.cell import WriteOnlyCell


def unique(name, taken):
    n, candidate = 2, name
    while candidate in taken:
        candidate = "%s_%d" % (name[:27], n)
        n += 1
    taken.add(candidate)
    return candidate


def copy_sheet(src, target, title):
    dst = target.create_sheet(title)
    for row in src.iter_rows():
        out = []
        for c in row:
            if c.value is None:
                out.append(None)
                continue
            w = WriteOnlyCell(dst, value=c.value)
            if c.number_format != "General":
                w.number_format = c.number_format
            out.append(w)
        dst.append(out)


def main():
    mode, out, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    if mode not in ("merge", "split") or not sources or (mode == "split" and len(sources) != 1):
        sys.exit(__doc__)
    if mode == "merge":
        target, taken = Workbook(write_only=True), set()
        for s in sources:
            book = load_workbook(s, read_only=True)
            for ws in book.worksheets:
                copy_sheet(ws, target, unique(ws.title, taken))
            book.close()
        target.save(out)
    else:
        book = load_workbook(sources[0], read_only=True)
        stem = Path(sources[0]).stem
        for n, ws in enumerate(book.worksheets, 1):
            target = Workbook(write_only=True)
            copy_sheet(ws, target, ws.title)
            target.save(str(Path(out) / ("%s.%d.xlsx" % (stem, n))))
        book.close()


if __name__ == "__main__":
    main()

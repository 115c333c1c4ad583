"""Prints what an independent reader (xlrd) sees in .xls files, as JSON.

Usage: xls_dump.py FILE...  ->  {FILE: {"sheets": [...], "external_books": N} or {"error": "..."}}
Each sheet: name, visibility (0 visible, 1 hidden, 2 very hidden), rows and cells
as [type, value] (xlrd's cell types: 0 empty, 1 text, 2 number, 3 date, 4 bool,
5 error, 6 blank). external_books counts SUPBOOK records of another file.
"""
import json
import sys

import xlrd

# A link to another file is an external SUPBOOK; LibreOffice writes it without
# sheet names, which xlrd files under DDE/OLE.
SUPBOOK_EXTERNAL, SUPBOOK_DDEOLE = 2, 4


def dump(path):
    book = xlrd.open_workbook(path, on_demand=False)
    sheets = []
    for sheet in book.sheets():
        rows = []
        for r in range(sheet.nrows):
            rows.append([[c.ctype, c.value] for c in sheet.row(r)])
        sheets.append({"name": sheet.name, "visibility": sheet.visibility, "rows": rows})
    external = sum(1 for t in getattr(book, "_supbook_types", []) if t in (SUPBOOK_EXTERNAL, SUPBOOK_DDEOLE))
    return {"sheets": sheets, "external_books": external, "biff": book.biff_version}


result = {}
for path in sys.argv[1:]:
    try:
        result[path] = dump(path)
    except Exception as e:  # the test reports what the reader could not read
        result[path] = {"error": "%s: %s" % (type(e).__name__, e)}
json.dump(result, sys.stdout, ensure_ascii=False)

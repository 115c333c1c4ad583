"""Writes the Workbook stream of an .xls to a file and prints, as JSON, what xlrd
reads from it: the BIFF version and the shared strings. The BIFF tests compare their
own reading with this one, which shares no code with theirs."""
import json
import sys

import xlrd
import xlrd.compdoc


def main(path, out):
    with open(path, "rb") as f:
        data = f.read()
    doc = xlrd.compdoc.CompDoc(data, logfile=open("/dev/null", "w"))
    stream = None
    for name in ("Workbook", "Book"):
        try:
            stream = doc.get_named_stream(name)
        except Exception:
            stream = None
        if stream:
            break
    if stream is None:
        print(json.dumps({"error": "no Workbook stream"}))
        return
    with open(out, "wb") as f:
        f.write(stream)
    book = xlrd.open_workbook(file_contents=data, on_demand=True, logfile=open("/dev/null", "w"))
    print(json.dumps({"biff": book.biff_version, "sst": list(book._sharedstrings)}))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/python3
"""Compares what the value comparison (tests/readers/compare_xls.py) leaves out between
.xls results and their sources, through xlrd with formatting: each cell's font, number
format, fill, borders and alignment (compared by what they look like, palette colours as
RGB, not by index), column widths and row heights, merged ranges, frozen panes, sheet
visibility, date cells in the result's date system, and defined names with their scope
and their reference text.

    compare_biff_formats.py JOBS.json

JOBS.json: a list of {"label", "result", "sheets": [{"result": name, "source": path,
"sheet": name, "widthScale": 1.0, "dateShift": 0, "visibility": 0?}, ...]} — sheets
without "source" are the new book's own. "names": [[name, scope sheet name or null,
reference text], ...] lists the names the result must hold exactly (optional).
Prints "DIFF label | sheet | where | what: exp … got …" per difference and "JOB label:
ok" / "JOB label: N differences"; exit 0 when all are equal, 1 otherwise.
"""

import json
import re
import sys
import warnings

import xlrd
import xlrd.formatting

warnings.filterwarnings("ignore")

_books = {}


def book(path):
    if path not in _books:
        _books[path] = xlrd.open_workbook(path, formatting_info=True)
    return _books[path]


def rgb(b, index):
    return b.colour_map.get(index) if index is not None else None


def look(b, xf_index):
    """What a cell's format looks like, independent of the book's tables."""
    xf = b.xf_list[xf_index]
    f = b.font_list[xf.font_index]
    fmt = b.format_map.get(xf.format_key)
    bd = xf.border
    al = xf.alignment
    bg = xf.background
    return {
        "font": (f.name, f.height, f.weight, f.italic, f.underline_type, f.struck_out, f.escapement, rgb(b, f.colour_index)),
        "format": fmt.format_str if fmt else None,
        "fill": (bg.fill_pattern, rgb(b, bg.pattern_colour_index) if bg.fill_pattern else None,
                 rgb(b, bg.background_colour_index) if bg.fill_pattern > 1 else None),
        "borders": tuple((getattr(bd, side + "_line_style"), rgb(b, getattr(bd, side + "_colour_index"))
                          if getattr(bd, side + "_line_style") else None)
                         for side in ("left", "right", "top", "bottom")),
        "alignment": (al.hor_align, al.vert_align, al.text_wrapped, al.rotation, al.indent_level, al.shrink_to_fit),
        "protection": (xf.protection.cell_locked, xf.protection.formula_hidden),
    }


def is_date(b, xf_index):
    """A format that shows a date (a day, year or era), not a time of day or a duration:
    only those move with the date system."""
    xf = b.xf_list[xf_index]
    f = b.format_map.get(xf.format_key)
    if f is None or f.type != xlrd.formatting.FDT:
        return False
    if not f.format_str:
        return xf.format_key in (14, 15, 16, 17, 22, 27, 28, 29, 30, 31, 34, 35, 36, 50, 51, 52, 53, 54, 57, 58)
    code = re.sub(r'"[^"]*"|\\.|_.|\*.', "", f.format_str.split(";")[0])
    if re.search(r"\[[hms]", code, re.I):
        return False
    return bool(re.search(r"[dDyYegG年日]", re.sub(r"\[[^\]]*\]", "", code)))


class Job:
    def __init__(self, layout):
        self.label = layout["label"]
        self.layout = layout
        self.diffs = []

    def diff(self, sheet, where, what, exp, got):
        self.diffs.append("DIFF %s | %s | %s | %s: exp %r got %r" % (self.label, sheet, where, what, exp, got))


def compare_sheet(job, res_book, rs, entry):
    src_book = book(entry["source"])
    ss = src_book.sheet_by_name(entry["sheet"])
    name = entry["result"]
    scale = entry.get("widthScale", 1.0)
    shift = entry.get("dateShift", 0)
    exp_vis = entry.get("visibility", ss.visibility)
    if rs.visibility != exp_vis:
        job.diff(name, "-", "visibility", exp_vis, rs.visibility)
    shown = 0
    for r in range(ss.nrows):
        for c in range(ss.ncols):
            sc = ss.cell(r, c)
            if r >= rs.nrows or c >= rs.ncols:
                if sc.ctype != xlrd.XL_CELL_EMPTY:
                    job.diff(name, xlrd.cellname(r, c), "cell", repr(sc.value), "missing")
                continue
            gc = rs.cell(r, c)
            exp_value = sc.value
            if sc.ctype in (xlrd.XL_CELL_DATE, xlrd.XL_CELL_NUMBER) and is_date(src_book, sc.xf_index):
                exp_value = sc.value + shift
            if sc.ctype != gc.ctype or repr(exp_value) != repr(gc.value):
                job.diff(name, xlrd.cellname(r, c), "value", (sc.ctype, exp_value), (gc.ctype, gc.value))
                shown += 1
            if sc.ctype == xlrd.XL_CELL_EMPTY:
                continue   # no record: xlrd fills the grid with XF 15 of each book
            a, b = look(src_book, sc.xf_index), look(res_book, gc.xf_index)
            for k in a:
                if a[k] != b[k] and shown < 60:
                    job.diff(name, xlrd.cellname(r, c), k, a[k], b[k])
                    shown += 1
    for col in range(256):
        a = ss.colinfo_map.get(col)
        b = rs.colinfo_map.get(col)
        if a is None and b is None:
            continue
        if a is None or b is None:
            job.diff(name, "column %d" % col, "COLINFO", a is not None, b is not None)
            continue
        if abs(b.width - round(a.width * scale)) > 1 or a.hidden != b.hidden:
            job.diff(name, "column %d" % col, "width, hidden", (round(a.width * scale), a.hidden), (b.width, b.hidden))
        if look(src_book, a.xf_index) != look(res_book, b.xf_index):
            job.diff(name, "column %d" % col, "column format", look(src_book, a.xf_index), look(res_book, b.xf_index))
    if ss.defcolwidth is not None and rs.defcolwidth != max(1, round(ss.defcolwidth * scale)):
        job.diff(name, "-", "DEFCOLWIDTH", round(ss.defcolwidth * scale), rs.defcolwidth)
    for row, a in ss.rowinfo_map.items():
        b = rs.rowinfo_map.get(row)
        if b is None or (a.height, a.hidden, a.has_default_height) != (b.height, b.hidden, b.has_default_height):
            job.diff(name, "row %d" % (row + 1), "height, hidden", (a.height, a.hidden), b and (b.height, b.hidden))
    if sorted(ss.merged_cells) != sorted(rs.merged_cells):
        job.diff(name, "-", "merged cells", sorted(ss.merged_cells), sorted(rs.merged_cells))
    for attr in ("panes_are_frozen", "horz_split_pos", "vert_split_pos", "show_grid_lines", "cached_page_break_preview_mag_factor"):
        if getattr(ss, attr, None) != getattr(rs, attr, None):
            job.diff(name, "-", attr, getattr(ss, attr, None), getattr(rs, attr, None))


def compare(job):
    layout = job.layout
    try:
        res_book = book(layout["result"])
    except Exception as e:  # noqa: BLE001
        job.diff("-", "-", "xlrd load", "reads", str(e))
        return
    names = [s.name for s in res_book.sheets()]
    exp_names = [e["result"] for e in layout["sheets"]]
    if names != exp_names:
        job.diff("-", "-", "sheet names", exp_names, names)
        return
    active = [i for i, s in enumerate(res_book.sheets()) if s.sheet_selected]
    if len(active) != 1:
        job.diff("-", "-", "selected sheets", 1, active)
    for entry, rs in zip(layout["sheets"], res_book.sheets()):
        if "source" in entry:
            compare_sheet(job, res_book, rs, entry)
    if "names" in layout:
        got = [[n.name, None if n.scope < 0 else names[n.scope], n.result.text if n.result else None]
               for n in res_book.name_obj_list]
        exp = sorted(layout["names"], key=lambda x: (x[0], x[1] or "", x[2] or ""))
        got = sorted(got, key=lambda x: (x[0], x[1] or "", x[2] or ""))
        if got != exp:
            job.diff("-", "-", "names", exp, got)


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        jobs = [Job(j) for j in json.load(f)]
    status = 0
    for job in jobs:
        try:
            compare(job)
        except Exception as e:  # noqa: BLE001
            job.diff("-", "-", "comparison", "completes", "%s: %s" % (type(e).__name__, e))
        for line in job.diffs:
            print(line)
        print("JOB %s: %s" % (job.label, "ok" if not job.diffs else "%d differences" % len(job.diffs)))
        status |= bool(job.diffs)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

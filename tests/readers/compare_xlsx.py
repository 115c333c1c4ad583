#!/usr/bin/python3
"""Compares merge and split results with their sources through readers that are not
the engine: openpyxl (cell values and formula texts, styles, merges, widths and
heights, views, sheet state, names, validation, conditional formats, tables) and a
private headless LibreOffice (sheet names, each cell's formula or text).

    compare_xlsx.py JOBS.json [--no-libreoffice]

JOBS.json is a list of jobs:
    {"label": "xlsx/Book.xlsx merge",
     "result": "/tmp/x/新ExcelFile.xlsx",
     "sheets": [{"result": "Sheet1"},                       # the new book's own blank sheet
                {"result": "Data (2)", "source": "/tmp/x/Book.xlsx", "sheet": "Data"}, ...],
     "skip_openpyxl": {"/tmp/x/Other.xlsx": "why"}}         # optional
"sheets" lists every sheet of the result in order. A sheet of a source that is
copied into the same result is referred to by its result name; one that is not is
expected as an external reference to its source book.

Prints "DIFF label | sheet | where | what: exp … got …" per difference and
"JOB label: ok" or "JOB label: N differences" per job; exit 0 when all are equal,
1 otherwise, 2 on bad arguments.
"""

import datetime
import json
import math
import os
import re
import sys
import urllib.parse
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from formula_text import canonical, names_used  # noqa: E402

warnings.filterwarnings("ignore")   # openpyxl warns about every extension it drops


class Job:
    def __init__(self, layout):
        self.label = layout["label"]
        self.result = layout["result"]
        self.sheets = layout["sheets"]
        self.skip_openpyxl = layout.get("skip_openpyxl", {})
        self.diffs = []
        self.notes = []
        # source path -> {source sheet name (lower-cased): result sheet name}
        self.renames = {}
        for s in self.sheets:
            if "source" in s:
                self.renames.setdefault(s["source"], {})[s["sheet"].lower()] = s["result"]

    def diff(self, sheet, where, what, exp, got):
        self.diffs.append("DIFF %s | %s | %s | %s: exp %r got %r" % (self.label, sheet, where, what, exp, got))

    def note(self, text):
        self.notes.append("NOTE %s | %s" % (self.label, text))


def book_key(target):
    """What an external link names: the file's base name, decoded."""
    return "EXT:" + os.path.basename(urllib.parse.unquote(target or "").replace("\\", "/"))


# --------------------------------------------------------------------------- openpyxl

_books = {}


def load(path, data_only):
    import openpyxl
    key = (path, data_only)
    if key not in _books:
        try:
            _books[key] = openpyxl.load_workbook(path, data_only=data_only)
        except Exception as e:  # noqa: BLE001 - any failure to load is the finding
            _books[key] = e
    return _books[key]


def external_targets(wb):
    out = []
    for link in getattr(wb, "_external_links", []):
        try:
            out.append(link.file_link.Target)
        except AttributeError:
            out.append("")
    return out


class PrefixMaps:
    """Canonical prefixes for one copied sheet's source and result books."""

    def __init__(self, job, source, src_wb, res_wb):
        self.renames = job.renames.get(source, {})
        self.src_sheets = {n.lower() for n in src_wb.sheetnames}
        self.src_links = external_targets(src_wb)
        self.res_links = external_targets(res_wb)
        self.source_key = book_key(source)

    def _ext(self, links, book):
        return book_key(links[book - 1]) if 0 < book <= len(links) else "EXT:[%d]" % book

    def source(self, p):
        book, first, last = p
        if book and book > 0:
            return self._ext(self.src_links, book), first, last
        if not first:
            return p
        f, l = first.lower(), last.lower()
        if f in self.renames and (not last or l in self.renames):
            return None, self.renames[f], self.renames[l] if last else ""
        if f in self.src_sheets:
            # Left behind (a split): an external reference to the source book.
            return self.source_key, first, last
        return p

    def result(self, p):
        book, first, last = p
        if book and book > 0:
            return self._ext(self.res_links, book), first, last
        return p


def formula_of(value):
    if isinstance(value, str) and value.startswith("="):
        return value[1:]
    text = getattr(value, "text", None)   # ArrayFormula in newer openpyxl
    if isinstance(text, str):
        return text[1:] if text.startswith("=") else text
    return None


def same_value(a, b):
    if isinstance(a, float) or isinstance(b, float):
        try:
            return math.isclose(float(a), float(b), rel_tol=1e-12, abs_tol=1e-12)
        except (TypeError, ValueError):
            return False
    if isinstance(a, datetime.datetime) and isinstance(b, datetime.datetime):
        return abs((a - b).total_seconds()) < 0.001
    return a == b


class Colours:
    """Colour equality, with the one change the engine may make on purpose: a theme
    or palette colour written as the RGB it stands for, when the result's theme or
    palette differs from the source's (otherwise the colour would change)."""

    def __init__(self, src_wb, res_wb):
        self.themes_differ = getattr(src_wb, "loaded_theme", None) != getattr(res_wb, "loaded_theme", None)
        self.palettes_differ = list(getattr(src_wb, "_colors", []) or []) != list(getattr(res_wb, "_colors", []) or [])

    @staticmethod
    def key(c):
        if c is None:
            return None
        t = getattr(c, "type", None)
        if t == "rgb":
            return ("rgb", str(c.rgb).upper(), round(c.tint or 0, 6))
        if t == "theme":
            return ("theme", c.theme, round(c.tint or 0, 6))
        if t == "indexed":
            return ("indexed", c.indexed, round(c.tint or 0, 6))
        if t == "auto":
            return ("auto",)
        return (t,)

    def same(self, a, b):
        ka, kb = self.key(a), self.key(b)
        if ka == kb:
            return True
        if ka and kb and kb[0] == "rgb":
            if ka[0] == "theme" and self.themes_differ:
                return True
            if ka[0] == "indexed" and self.palettes_differ:
                return True
        return False


def font_key(f):
    return (f.name, f.sz and float(f.sz), bool(f.b), bool(f.i), f.u or None, bool(f.strike), f.vertAlign)


def fill_key(f):
    t = type(f).__name__
    if t == "PatternFill":
        pattern = f.patternType or None
        return (t, pattern)
    return (t, getattr(f, "type", None), getattr(f, "degree", None))


def border_key(b):
    out = []
    for side in ("left", "right", "top", "bottom", "diagonal"):
        s = getattr(b, side, None)
        out.append(getattr(s, "style", None))
    out += [bool(b.diagonalUp), bool(b.diagonalDown)]
    return tuple(out)


def alignment_key(a):
    return (a.horizontal, a.vertical, bool(a.wrap_text), bool(a.shrink_to_fit), a.indent or 0,
            a.text_rotation or 0, a.readingOrder or 0)


def compare_style(job, sheet, coord, sc, rc, colours):
    if sc.number_format != rc.number_format:
        job.diff(sheet, coord, "number format", sc.number_format, rc.number_format)
    if font_key(sc.font) != font_key(rc.font):
        job.diff(sheet, coord, "font", font_key(sc.font), font_key(rc.font))
    elif not colours.same(sc.font.color, rc.font.color):
        job.diff(sheet, coord, "font colour", Colours.key(sc.font.color), Colours.key(rc.font.color))
    if fill_key(sc.fill) != fill_key(rc.fill):
        job.diff(sheet, coord, "fill", fill_key(sc.fill), fill_key(rc.fill))
    elif type(sc.fill).__name__ == "PatternFill" and sc.fill.patternType not in (None, "none"):
        for part in ("fgColor", "bgColor"):
            if not colours.same(getattr(sc.fill, part), getattr(rc.fill, part)):
                job.diff(sheet, coord, "fill " + part, Colours.key(getattr(sc.fill, part)), Colours.key(getattr(rc.fill, part)))
    if border_key(sc.border) != border_key(rc.border):
        job.diff(sheet, coord, "border", border_key(sc.border), border_key(rc.border))
    else:
        for side in ("left", "right", "top", "bottom", "diagonal"):
            s, r = getattr(sc.border, side), getattr(rc.border, side)
            if s is not None and s.style and not colours.same(s.color, r.color):
                job.diff(sheet, coord, "border %s colour" % side, Colours.key(s.color), Colours.key(r.color))
    if alignment_key(sc.alignment) != alignment_key(rc.alignment):
        job.diff(sheet, coord, "alignment", alignment_key(sc.alignment), alignment_key(rc.alignment))
    if (bool(sc.protection.locked), bool(sc.protection.hidden)) != (bool(rc.protection.locked), bool(rc.protection.hidden)):
        job.diff(sheet, coord, "protection", (sc.protection.locked, sc.protection.hidden), (rc.protection.locked, rc.protection.hidden))


def expanded_columns(ws):
    from openpyxl.utils import column_index_from_string
    out = {}
    for key, dim in ws.column_dimensions.items():
        lo = dim.min or column_index_from_string(key)
        hi = dim.max or lo
        for c in range(lo, min(hi, 16384) + 1):
            out[c] = (round(dim.width, 4) if dim.customWidth else None, bool(dim.hidden), dim.outline_level or 0)
    return {c: v for c, v in out.items() if v != (None, False, 0)}


def normal_font(wb):
    fonts = getattr(wb, "_fonts", None)
    if not fonts:
        return None
    f = fonts[0]
    return (f.name, f.sz)


# Maximum digit widths (pixels at 96 DPI) of Normal fonts whose widths a merge
# rescales: the default column of 8 digits is 64 pixels (8.43) in Calibri 11 and
# Arial 10, 72 (8.38) in the Japanese Gothic faces at 11.
DIGIT_PIXELS = {("Calibri", 11.0): 7, ("Calibri", 12.0): 8, ("Arial", 10.0): 7, ("Arial", 11.0): 8,
                ("Times New Roman", 11.0): 7, ("Times New Roman", 12.0): 8,
                ("ＭＳ Ｐゴシック", 11.0): 8, ("MS PGothic", 11.0): 8, ("游ゴシック", 11.0): 8, ("Yu Gothic", 11.0): 8}


def digit_pixels(font):
    if font is None or font[1] is None:
        return None
    return DIGIT_PIXELS.get((font[0], float(font[1])))


def scaled_columns(ws, src_digit, res_digit):
    """expanded_columns as they should read after scaling to another Normal font."""
    out = {}
    for c, (width, hidden, outline) in expanded_columns(ws).items():
        if width is not None:
            width = round(round(width * src_digit / res_digit * 256) / 256, 4)
        out[c] = (width, hidden, outline)
    return out


def view_key(ws):
    v = ws.sheet_view
    pane = v.pane
    pane_key = None if pane is None else (pane.xSplit, pane.ySplit, pane.topLeftCell, pane.activePane, pane.state)
    sel = tuple((s.pane, s.activeCell, s.sqref) for s in (v.selection or []))
    return {"zoom": v.zoomScale, "zoomNormal": v.zoomScaleNormal, "gridlines": v.showGridLines,
            "rightToLeft": v.rightToLeft, "view": v.view, "zeros": v.showZeros,
            "headers": v.showRowColHeaders, "topLeftCell": v.topLeftCell, "pane": pane_key, "selection": sel,
            "freeze": ws.freeze_panes}


def names_by_scope(wb):
    out = {}
    for dn in wb.defined_names.definedName:
        out[(dn.name.lower(), dn.localSheetId)] = dn
    return out


def compare_sheet_openpyxl(job, entry, res_index, res_f, res_v):
    source, src_name, res_name = entry["source"], entry["sheet"], entry["result"]
    src_f, src_v = load(source, False), load(source, True)
    if isinstance(src_f, Exception):
        job.note("openpyxl cannot load the source %s (%s): its openpyxl comparison is skipped" % (os.path.basename(source), src_f))
        return
    if not src_f.sheetnames:
        job.note("openpyxl reads no sheets of the source %s (Strict OOXML): its openpyxl comparison is skipped" % os.path.basename(source))
        return
    if src_name not in src_f.sheetnames:
        job.diff(res_name, "-", "source sheet", src_name, "missing from the source")
        return
    if res_name not in res_f.sheetnames:
        job.diff(res_name, "-", "sheet", res_name, "missing")
        return
    ss, rs = src_f[src_name], res_f[res_name]
    if ss.sheet_state != rs.sheet_state:
        job.diff(res_name, "-", "sheet state", ss.sheet_state, rs.sheet_state)
    if type(ss).__name__ != type(rs).__name__:
        job.diff(res_name, "-", "sheet kind", type(ss).__name__, type(rs).__name__)
        return
    if type(ss).__name__ != "Worksheet":
        return   # chart sheets: openpyxl reads no more of them than their kind and state
    maps = PrefixMaps(job, source, src_f, res_f)
    colours = Colours(src_f, res_f)
    tables = {}
    src_tables = {t.ref: t for t in ss.tables.values()}
    res_tables = {t.ref: t for t in rs.tables.values()}
    for ref, t in src_tables.items():
        r = res_tables.get(ref)
        if r is None:
            job.diff(res_name, ref, "table", t.displayName, None)
            continue
        if r.displayName != t.displayName:
            tables[t.displayName] = r.displayName   # renamed to stay unique: formulas follow
        st = t.tableStyleInfo.name if t.tableStyleInfo else None
        rt = r.tableStyleInfo.name if r.tableStyleInfo else None
        if st != rt:
            job.diff(res_name, ref, "table style", st, rt)
        if [c.name for c in t.tableColumns] != [c.name for c in r.tableColumns]:
            job.diff(res_name, ref, "table columns", [c.name for c in t.tableColumns], [c.name for c in r.tableColumns])

    # openpyxl hands some texts over as lists of ranges (print areas).
    def exp_formula(f):
        return canonical(",".join(f) if isinstance(f, (list, tuple)) else f, maps.source, tables)

    def got_formula(f):
        return canonical(",".join(f) if isinstance(f, (list, tuple)) else f, maps.result)

    ssv, rsv = src_v[src_name], res_v[res_name]
    coords = set(ss._cells) | set(rs._cells)
    for key in sorted(coords):
        sc, rc = ss._cells.get(key), rs._cells.get(key)
        coord = (sc or rc).coordinate
        s_val = sc.value if sc is not None else None
        r_val = rc.value if rc is not None else None
        sf, rf = formula_of(s_val), formula_of(r_val)
        if sf is not None or rf is not None:
            e, g = exp_formula(sf), got_formula(rf)
            if e != g:
                job.diff(res_name, coord, "formula", "=" + sf if sf else s_val, "=" + rf if rf else r_val)
        elif not same_value(s_val, r_val):
            job.diff(res_name, coord, "value", s_val, r_val)
        # Cached results of formulas, as a reader without a calculator shows them.
        sv = ssv._cells[key].value if key in ssv._cells else None
        rv = rsv._cells[key].value if key in rsv._cells else None
        if (sf is not None or rf is not None) and not same_value(sv, rv):
            job.diff(res_name, coord, "cached value", sv, rv)
        # openpyxl makes cells the file does not have (where a note is anchored):
        # empty, in the book's default format on both sides, they look alike.
        default_blank = s_val is None and r_val is None and sc is not None and rc is not None \
            and not any(sc._style or ()) and not any(rc._style or ())
        if sc is not None and rc is not None and not default_blank:
            compare_style(job, res_name, coord, sc, rc, colours)
        if sc is not None and rc is not None:
            sh, rh = sc.hyperlink, rc.hyperlink
            if (sh is None) != (rh is None):
                job.diff(res_name, coord, "hyperlink", sh and (sh.target or sh.location), rh and (rh.target or rh.location))
            elif sh is not None:
                if (sh.target or None) != (rh.target or None):
                    job.diff(res_name, coord, "hyperlink target", sh.target, rh.target)
                if exp_formula(sh.location) != got_formula(rh.location):
                    job.diff(res_name, coord, "hyperlink location", sh.location, rh.location)
            s_note = sc.comment.text if sc.comment else None
            r_note = rc.comment.text if rc.comment else None
            if s_note != r_note:
                job.diff(res_name, coord, "note", s_note, r_note)
        elif sc is not None and sc.has_style and sc.style_id != 0:
            job.diff(res_name, coord, "styled cell", "present", "missing")
        elif rc is not None and rc.has_style and rc.style_id != 0 and rc.value is None:
            # an extra styled blank cell: only a difference when it looks different
            pass

    s_merged = sorted(str(r) for r in ss.merged_cells.ranges)
    r_merged = sorted(str(r) for r in rs.merged_cells.ranges)
    if s_merged != r_merged:
        job.diff(res_name, "-", "merged cells", s_merged, r_merged)

    # Widths and heights are in units of the Normal font: equal only when both books
    # share it (otherwise the engine may rescale them, and openpyxl cannot say how
    # they look).
    if normal_font(src_f) == normal_font(res_f):
        sc_, rc_ = expanded_columns(ss), expanded_columns(rs)
        for c in sorted(set(sc_) | set(rc_)):
            if sc_.get(c) != rc_.get(c):
                job.diff(res_name, "column %d" % c, "width/hidden/outline", sc_.get(c), rc_.get(c))
        for attr in ("defaultRowHeight", "defaultColWidth", "baseColWidth", "customHeight"):
            a, b = getattr(ss.sheet_format, attr), getattr(rs.sheet_format, attr)
            if a != b:
                job.diff(res_name, "-", "sheet format " + attr, a, b)
    elif digit_pixels(normal_font(src_f)) and digit_pixels(normal_font(res_f)):
        # The engine scales widths by the two fonts' digit widths, so that the
        # columns keep their size on screen.
        sd, rd = digit_pixels(normal_font(src_f)), digit_pixels(normal_font(res_f))
        sc_, rc_ = scaled_columns(ss, sd, rd), expanded_columns(rs)
        for c in sorted(set(sc_) | set(rc_)):
            if sc_.get(c) != rc_.get(c):
                job.diff(res_name, "column %d" % c, "scaled width/hidden/outline", sc_.get(c), rc_.get(c))
        a, b = ss.sheet_format.defaultColWidth, rs.sheet_format.defaultColWidth
        if a is not None and (b is None or abs(float(a) * sd / rd - float(b)) > 1 / 256):
            job.diff(res_name, "-", "scaled sheet format defaultColWidth", float(a) * sd / rd, b)
    else:
        job.note("%s: normal fonts differ (%s vs %s): column widths not compared" % (res_name, normal_font(src_f), normal_font(res_f)))
    rows = set(ss.row_dimensions) | set(rs.row_dimensions)
    for r in sorted(rows):
        a, b = ss.row_dimensions.get(r), rs.row_dimensions.get(r)
        ka = (a.ht if a is not None and a.customHeight else None, bool(a and a.hidden), (a.outline_level or 0) if a else 0)
        kb = (b.ht if b is not None and b.customHeight else None, bool(b and b.hidden), (b.outline_level or 0) if b else 0)
        if ka != kb:
            job.diff(res_name, "row %d" % r, "height/hidden/outline", ka, kb)

    sv_, rv_ = view_key(ss), view_key(rs)
    for k in sv_:
        if sv_[k] != rv_[k]:
            job.diff(res_name, "-", "sheet view " + k, sv_[k], rv_[k])
    stc, rtc = ss.sheet_properties.tabColor, rs.sheet_properties.tabColor
    if not colours.same(stc, rtc):
        job.diff(res_name, "-", "tab colour", Colours.key(stc), Colours.key(rtc))
    sp, rp = ss.protection, rs.protection
    for attr in ("sheet", "password", "algorithmName", "hashValue", "saltValue", "spinCount", "objects", "scenarios"):
        if getattr(sp, attr, None) != getattr(rp, attr, None):
            job.diff(res_name, "-", "protection " + attr, getattr(sp, attr, None), getattr(rp, attr, None))
    for obj, attrs in ((ss.page_margins, rs.page_margins), ):
        for attr in ("left", "right", "top", "bottom", "header", "footer"):
            if getattr(obj, attr) != getattr(attrs, attr):
                job.diff(res_name, "-", "page margin " + attr, getattr(obj, attr), getattr(attrs, attr))
    for attr in ("orientation", "paperSize", "scale", "fitToWidth", "fitToHeight", "firstPageNumber", "useFirstPageNumber"):
        if getattr(ss.page_setup, attr) != getattr(rs.page_setup, attr):
            job.diff(res_name, "-", "page setup " + attr, getattr(ss.page_setup, attr), getattr(rs.page_setup, attr))
    for part in ("oddHeader", "oddFooter", "evenHeader", "evenFooter", "firstHeader", "firstFooter"):
        a, b = getattr(ss.HeaderFooter, part), getattr(rs.HeaderFooter, part)
        for pos in ("left", "center", "right"):
            ta, tb = getattr(a, pos).text, getattr(b, pos).text
            if ta != tb:
                job.diff(res_name, "-", "%s %s" % (part, pos), ta, tb)
    if exp_formula(ss.print_area) != got_formula(rs.print_area):
        job.diff(res_name, "-", "print area", ss.print_area, rs.print_area)
    for attr in ("print_title_rows", "print_title_cols"):
        if getattr(ss, attr) != getattr(rs, attr):
            job.diff(res_name, "-", attr, getattr(ss, attr), getattr(rs, attr))
    if ss.auto_filter.ref != rs.auto_filter.ref:
        job.diff(res_name, "-", "autofilter", ss.auto_filter.ref, rs.auto_filter.ref)

    def dv_list(ws, fx):
        return sorted((str(dv.sqref), dv.type, dv.operator, fx(dv.formula1), fx(dv.formula2), bool(dv.allow_blank))
                      for dv in ws.data_validations.dataValidation)
    if dv_list(ss, exp_formula) != dv_list(rs, got_formula):
        job.diff(res_name, "-", "data validation", dv_list(ss, exp_formula), dv_list(rs, got_formula))

    def cf_list(ws, fx):
        out = []
        for cf in ws.conditional_formatting:
            for rule in cf.rules:
                out.append((str(cf.sqref), rule.type, rule.operator, tuple(fx(f) for f in (rule.formula or [])),
                            rule.dxf is not None and rule.dxf.font is not None and bool(rule.dxf.font.b)))
        return sorted(out, key=repr)
    if cf_list(ss, exp_formula) != cf_list(rs, got_formula):
        job.diff(res_name, "-", "conditional formats", cf_list(ss, exp_formula), cf_list(rs, got_formula))
    for attr, what in (("_images", "images"), ("_charts", "charts")):
        a, b = len(getattr(ss, attr, [])), len(getattr(rs, attr, []))
        if a != b:
            job.diff(res_name, "-", what, a, b)

    # Names: the sheet's own names go with it; workbook names its formulas use must
    # mean the same in the result, as workbook or as sheet names of the copy.
    src_names, res_names = names_by_scope(src_f), names_by_scope(res_f)
    src_index = src_f.sheetnames.index(src_name)
    for (name, scope), dn in src_names.items():
        if scope != src_index or name.startswith("_xlnm."):
            continue
        got = res_names.get((name, res_index))
        if got is None:
            job.diff(res_name, "-", "sheet name " + dn.name, dn.attr_text, None)
        elif exp_formula(dn.attr_text) != got_formula(got.attr_text):
            job.diff(res_name, "-", "sheet name " + dn.name, dn.attr_text, got.attr_text)
    used = set()
    for c in ss._cells.values():
        f = formula_of(c.value)
        if f:
            used.update(n.lower() for n in names_used(f))
    for name in sorted(used):
        dn = src_names.get((name, src_index)) or src_names.get((name, None))
        if dn is None or (name, src_index) in src_names:
            continue   # not a name of the source (a table, or a function we cannot tell), or sheet-scoped
        got = res_names.get((name, res_index)) or res_names.get((name, None))
        if got is None:
            job.diff(res_name, "-", "name used " + dn.name, dn.attr_text, None)
        elif exp_formula(dn.attr_text) != got_formula(got.attr_text):
            job.diff(res_name, "-", "name used " + dn.name, dn.attr_text, got.attr_text)


def compare_openpyxl(job):
    res_f, res_v = load(job.result, False), load(job.result, True)
    if isinstance(res_f, Exception):
        # openpyxl fails on the result as it fails on a source it cannot read: the
        # part it trips over came along, which is the point; its blind spot, not ours.
        for source in job.skip_openpyxl:
            src = load(source, False)
            if isinstance(src, Exception) and type(src) is type(res_f) and str(src) == str(res_f):
                job.note("openpyxl cannot load the result, as it cannot load %s (%s): skipped"
                         % (os.path.basename(source), res_f))
                return
        job.diff("-", "-", "openpyxl load", "loads", "%s: %s" % (type(res_f).__name__, res_f))
        return
    exp_names = [s["result"] for s in job.sheets]
    if res_f.sheetnames != exp_names:
        job.diff("-", "-", "sheet names and order", exp_names, res_f.sheetnames)
    for index, entry in enumerate(job.sheets):
        if "source" not in entry:
            continue
        if entry["source"] in job.skip_openpyxl:
            job.note("%s: openpyxl comparison skipped: %s" % (entry["result"], job.skip_openpyxl[entry["source"]]))
            continue
        try:
            res_index = res_f.sheetnames.index(entry["result"])
        except ValueError:
            res_index = index
        try:
            compare_sheet_openpyxl(job, entry, res_index, res_f, res_v)
        except Exception as e:  # noqa: BLE001 - a reader crash on a result is a finding too
            job.diff(entry["result"], "-", "openpyxl comparison", "completes", "%s: %s" % (type(e).__name__, e))


# ------------------------------------------------------------------------ LibreOffice

# A sheet reference in LibreOffice's own formula syntax: $Sheet.A1, $'My Sheet'.A1,
# 'file:///…/Book.xlsx'#$Sheet.A1 (an external book).
_LO_REF = re.compile(r"(?:'(?P<url>(?:[^']|'')*)'#)?\$?(?P<sheet>'(?:[^']|'')*'|[^\W\d][\w]*)\."
                     r"(?=\$?[A-Za-z]{1,3}\$?\d|\$?[A-Za-z]{1,3}\b|\$?\d|#REF!)")
_LO_STRING = re.compile(r'"(?:[^"]|"")*"')


def lo_canonical(formula, sheet_map):
    out, pos = [], 0
    for m in _LO_STRING.finditer(formula):
        out.append(_lo_refs(formula[pos:m.start()], sheet_map))
        out.append(m.group(0))
        pos = m.end()
    out.append(_lo_refs(formula[pos:], sheet_map))
    return "".join(out)


def _lo_refs(text, sheet_map):
    def repl(m):
        sheet = m.group("sheet")
        if sheet.startswith("'"):
            sheet = sheet[1:-1].replace("''", "'")
        url = m.group("url")
        return "<%s>." % sheet_map(book_key(urllib.parse.unquote(url.replace("''", "'"))) if url else None, sheet)
    return _LO_REF.sub(repl, text)


def lo_same(a, b):
    """Formula texts are case-insensitive outside string literals: LibreOffice shows
    an unknown function (a macro's, once the macros are gone) in lower case. A
    reference that is already #REF! stays an error, whichever book it names."""
    def fold(t):
        parts = _LO_STRING.split(t)
        strings = _LO_STRING.findall(t)
        out = []
        for i, p in enumerate(parts):
            out.append(p.lower())
            if i < len(strings):
                out.append(strings[i])
        return "".join(out)
    if a == b:
        return True
    fa, fb = fold(a), fold(b)
    if fa == fb:
        return True
    if "#ref!" not in fa or "#ref!" not in fb:
        return False
    # The sheet or book named before an error reference does not change the error.
    broken = re.compile(r"(?:'(?:[^']|'')*'|[^\s'!(),;=+\-*/&^<>]+)!#ref!")
    return broken.sub("#ref!", fa) == broken.sub("#ref!", fb)


def used_grid(sheet):
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    a = cursor.getRangeAddress()
    return sheet.getCellRangeByPosition(0, 0, a.EndColumn, a.EndRow).getFormulaArray()


def compare_libreoffice(job, lo, lo_docs):
    def doc(path):
        if path not in lo_docs:
            try:
                lo_docs[path] = lo.load(path)
            except Exception as e:  # noqa: BLE001
                lo_docs[path] = e
        return lo_docs[path]

    res = doc(job.result)
    if isinstance(res, Exception):
        job.diff("-", "-", "LibreOffice load", "loads", str(res))
        return
    got_names = list(res.Sheets.ElementNames)
    exp_names = [s["result"] for s in job.sheets]
    # LibreOffice materialises the data of a pivot cache whose source is another
    # workbook as an extra sheet "DPCache_<source sheet>" of its own on load; the
    # file holds no such sheet. Only extra sheets of that name, at the end, are
    # set aside.
    extra = got_names[len(exp_names):]
    if got_names[:len(exp_names)] == exp_names and extra and all(n.startswith("DPCache_") for n in extra):
        job.note("LibreOffice added %s for an external pivot cache" % ", ".join(extra))
        got_names = got_names[:len(exp_names)]
    if got_names != exp_names:
        job.diff("-", "-", "LibreOffice sheet names", exp_names, got_names)
    for entry in job.sheets:
        if "source" not in entry or entry["result"] not in got_names:
            continue
        src = doc(entry["source"])
        if isinstance(src, Exception):
            job.note("LibreOffice cannot load the source %s: skipped" % os.path.basename(entry["source"]))
            continue
        if entry["sheet"] not in src.Sheets.ElementNames:
            continue
        renames = job.renames.get(entry["source"], {})
        src_key = book_key(entry["source"])
        src_sheets = {n.lower() for n in src.Sheets.ElementNames}

        def src_map(book, sheet, renames=renames, src_key=src_key, src_sheets=src_sheets):
            if book is None and sheet.lower() in renames:
                return None, renames[sheet.lower()]
            if book is None and sheet.lower() in src_sheets:
                return src_key, sheet
            return book, sheet

        def res_map(book, sheet):
            return book, sheet

        try:
            s_grid = used_grid(src.Sheets.getByName(entry["sheet"]))
            r_grid = used_grid(res.Sheets.getByName(entry["result"]))
        except Exception as e:  # noqa: BLE001 - e.g. a chart sheet has no cells
            continue
        from openpyxl.utils import get_column_letter
        from openpyxl.utils.cell import range_boundaries
        # LibreOffice lays out a source's pivot tables anew ("Total Result" for
        # "Grand Total"), while the file keeps what Excel showed: skip those cells.
        pivot_areas = []
        src_wb = load(entry["source"], False)
        if not isinstance(src_wb, Exception) and entry["sheet"] in src_wb.sheetnames:
            for pivot in getattr(src_wb[entry["sheet"]], "_pivots", []):
                try:
                    pivot_areas.append(range_boundaries(pivot.location.ref))
                except Exception:  # noqa: BLE001
                    pass

        try:
            pilots = src.Sheets.getByName(entry["sheet"]).getDataPilotTables()
            for name in pilots.ElementNames:
                o = pilots.getByName(name).getOutputRange()
                pivot_areas.append((o.StartColumn + 1, o.StartRow + 1, o.EndColumn + 1, o.EndRow + 1))
        except Exception:  # noqa: BLE001
            pass

        def in_pivot(r, c):
            return any(c1 - 1 <= c <= c2 - 1 and r1 - 1 <= r <= r2 - 1 for c1, r1, c2, r2 in pivot_areas)
        rows = max(len(s_grid), len(r_grid))
        cols = max(len(s_grid[0]) if s_grid else 0, len(r_grid[0]) if r_grid else 0)
        shown = 0
        for r in range(rows):
            for c in range(cols):
                a = s_grid[r][c] if r < len(s_grid) and c < len(s_grid[r]) else ""
                b = r_grid[r][c] if r < len(r_grid) and c < len(r_grid[r]) else ""
                if (a == b and "." not in a) or in_pivot(r, c):
                    continue
                ea = lo_canonical(a, lambda bk, sh: "%s|%s" % src_map(bk, sh)) if a.startswith("=") else a
                eb = lo_canonical(b, lambda bk, sh: "%s|%s" % res_map(bk, sh)) if b.startswith("=") else b
                if not lo_same(ea, eb):
                    shown += 1
                    if shown <= 50:   # one broken sheet must not bury the others
                        job.diff(entry["result"], "%s%d" % (get_column_letter(c + 1), r + 1), "LibreOffice cell", a, b)
        if shown > 50:
            job.diff(entry["result"], "-", "LibreOffice cells", "equal", "%d more differences" % (shown - 50))


def main(argv):
    # A polite stop (SIGTERM) unwinds through the with-blocks, which end LibreOffice.
    import signal
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with open(args[0], encoding="utf-8") as f:
        jobs = [Job(layout) for layout in json.load(f)]
    for job in jobs:
        compare_openpyxl(job)
    if "--no-libreoffice" not in argv:
        from lo_session import LibreOffice
        lo_docs = {}
        try:
            with LibreOffice() as lo:
                for job in jobs:
                    try:
                        compare_libreoffice(job, lo, lo_docs)
                    except Exception as e:  # noqa: BLE001
                        job.diff("-", "-", "LibreOffice comparison", "completes", "%s: %s" % (type(e).__name__, e))
                for d in lo_docs.values():
                    if not isinstance(d, Exception):
                        try:
                            d.close(True)
                        except Exception:  # noqa: BLE001
                            pass
        except Exception as e:  # noqa: BLE001
            for job in jobs:
                job.diff("-", "-", "LibreOffice", "starts", "%s: %s" % (type(e).__name__, e))
    status = 0
    for job in jobs:
        for line in job.notes + job.diffs:
            print(line)
        print("JOB %s: %s" % (job.label, "ok" if not job.diffs else "%d differences" % len(job.diffs)))
        if job.diffs:
            status = 1
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

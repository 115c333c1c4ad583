#!/usr/bin/python3
"""Checks that compare_xlsx.py sees differences and does not invent them: a source
book, a faithful "merge" of it, and copies each broken in one way, all written by
openpyxl (so no result here comes from the engine under test).

Exit 0 when every broken copy is caught with the expected finding and the faithful
one passes; 1 otherwise.
"""

import json
import os
import subprocess
import sys
import tempfile

import openpyxl
from openpyxl.styles import Font

HERE = os.path.dirname(os.path.abspath(__file__))


def source_book(path):
    wb = openpyxl.Workbook()
    data = wb.active
    data.title = "Data"
    other = wb.create_sheet("Other Sheet")
    other["A1"] = 5
    data["A1"] = "見出し"
    data["A1"].font = Font(bold=True, color="FFFF0000")
    data["B1"] = 1.5
    data["B1"].number_format = "0.00"
    data["C1"] = "='Other Sheet'!A1*2"
    data["C2"] = "=Rate*3"
    data["D1"] = "merged"
    data.merge_cells("D1:E1")
    data.column_dimensions["B"].width = 20
    data.row_dimensions[2].height = 30
    data.freeze_panes = "B2"
    wb.defined_names.append(openpyxl.workbook.defined_name.DefinedName("Rate", attr_text="'Other Sheet'!$A$1"))
    wb.save(path)


def merged_book(path, breakage=None):
    """Sheet1 (blank), Data, 'Other Sheet (2)': the source merged after a book that
    already had a sheet named 'Other Sheet' would look like this."""
    wb = openpyxl.load_workbook(path.replace("result-" + (breakage or "good"), "source"))
    blank = wb.create_sheet("Sheet1", 0)
    blank["A1"] = None
    wb["Other Sheet"].title = "Other Sheet (2)"
    data = wb["Data"]
    data["C1"] = "='Other Sheet (2)'!A1*2"
    wb.defined_names.definedName[0].attr_text = "'Other Sheet (2)'!$A$1"
    if breakage == "formula":
        data["C1"] = "='Other Sheet'!A1*2"
    elif breakage == "font":
        data["A1"].font = Font(bold=False, color="FFFF0000")
    elif breakage == "number-format":
        data["B1"].number_format = "General"
    elif breakage == "merge":
        data.unmerge_cells("D1:E1")
    elif breakage == "width":
        data.column_dimensions["B"].width = 8
    elif breakage == "freeze":
        data.freeze_panes = None
    elif breakage == "state":
        data.sheet_state = "hidden"
    elif breakage == "name":
        del wb.defined_names.definedName[0]
    elif breakage == "value":
        data["B1"] = 2.5
    elif breakage == "order":
        wb.move_sheet("Data", 1)
    wb.save(path)


EXPECTED = {
    "formula": "| Data | C1 | formula",
    "font": "| Data | A1 | font",
    "number-format": "| Data | B1 | number format",
    "merge": "| merged cells",
    "width": "| column 2 | width",
    "freeze": "sheet view freeze",
    "state": "| Data | - | sheet state",
    "name": "name used Rate",
    "value": "| Data | B1 | value",
    "order": "sheet names and order",
}
# What LibreOffice, reading on its own, must also see.
EXPECTED_LO = {"formula": "| Data | C1 | LibreOffice cell", "order": "LibreOffice sheet names"}


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "source.xlsx")
        source_book(source)
        jobs = []
        for breakage in [None] + list(EXPECTED):
            result = os.path.join(tmp, "result-%s.xlsx" % (breakage or "good"))
            merged_book(result, breakage)
            names = ["Sheet1", "Data", "Other Sheet (2)"]
            sources = {"Data": "Data", "Other Sheet (2)": "Other Sheet"}
            jobs.append({"label": breakage or "good", "result": result,
                         "sheets": [{"result": n, "source": source, "sheet": sources[n]} if n in sources
                                    else {"result": n} for n in names]})
        jobs_path = os.path.join(tmp, "jobs.json")
        with open(jobs_path, "w", encoding="utf-8") as f:
            json.dump(jobs, f, ensure_ascii=False)
        run = subprocess.run([sys.executable, os.path.join(HERE, "compare_xlsx.py"), jobs_path],
                             capture_output=True, text=True, timeout=240)
        out = run.stdout
        lines = out.splitlines()
        if "JOB good: ok" not in lines:
            failures.append("the faithful copy was not found equal:\n" + "\n".join(l for l in lines if " good " in l or "JOB good" in l))
        for breakage, finding in list(EXPECTED.items()) + list(EXPECTED_LO.items()):
            if not any(l.startswith("DIFF %s |" % breakage) and finding in l for l in lines):
                failures.append("%s: expected a finding containing %r" % (breakage, finding))
        if run.returncode != 1:
            failures.append("exit %d, expected 1 (differences found)" % run.returncode)
    for f in failures:
        print("FAIL", f)
    if failures:
        print(out)
        return 1
    print("PASS: the readers found every planted difference and none in the faithful copy")
    return 0


if __name__ == "__main__":
    sys.exit(main())

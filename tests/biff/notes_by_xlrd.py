"""Prints, as JSON, the comments xlrd reads (with formatting) from each .xls given:
per book the list of its sheets in order, [sheet name, notes], notes a sorted list of [row, col, text, author, runs], each run
[first character, font name, height, bold, italic], so the tests can compare the
comments of a result with those of its sources through a reader that is not theirs."""
import json
import sys

import xlrd


def notes(path):
    book = xlrd.open_workbook(path, formatting_info=True)
    out = []
    for sheet in book.sheets():
        found = []
        for (row, col), note in sheet.cell_note_map.items():
            runs = []
            for first, font in note.rich_text_runlist:
                f = book.font_list[font]
                runs.append([first, f.name, f.height, bool(f.bold), bool(f.italic)])
            found.append([row, col, note.text, note.author, runs])
        out.append([sheet.name, sorted(found)])
    return out


if __name__ == "__main__":
    print(json.dumps({p: notes(p) for p in sys.argv[1:]}, ensure_ascii=False))

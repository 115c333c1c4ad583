"""Sheet prefixes and names in SpreadsheetML formula text, read independently of the
engine's own tokenizer, so that the readers can say what a formula must look like
after its sheets were renamed or left behind.

Formulas are compared in a canonical form: every sheet prefix becomes a tuple
(book, first, last), so that an unneeded quote ('Sheet1'!A1 against Sheet1!A1) is
no difference, while a reference to another sheet or book is one.
"""

import re

_WORD = re.compile(r"[\w.\\?$]+")
_BOOK = re.compile(r"\[(\d+)\]")
_ERRORS = ("#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A",
           "#GETTING_DATA", "#SPILL!", "#CALC!", "#FIELD!", "#BLOCKED!",
           "#CONNECT!", "#BUSY!", "#UNKNOWN!")


def _skip_string(f, i, quote):
    i += 1
    while i < len(f):
        if f[i] == quote:
            if i + 1 < len(f) and f[i + 1] == quote:
                i += 2
                continue
            return i + 1
        i += 1
    return len(f)


def _skip_brackets(f, i):
    depth = 0
    while i < len(f):
        c = f[i]
        if c == "'":
            i += 2
            continue
        if c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(f)


def _split_prefix(text):
    book = None
    m = _BOOK.match(text)
    if m:
        book = int(m.group(1))
        text = text[m.end():]
    first, _, last = text.partition(":")
    return book, first, last


def tokens(f):
    """Yields ('prefix', (book, first, last)), ('table', name), ('function', word),
    ('name', word) and
    ('text', chars) in order; joining the text of the pieces gives the formula
    back, apart from how prefixes are quoted."""
    i = 0
    after_prefix = False
    while i < len(f):
        c = f[i]
        was_after_prefix, after_prefix = after_prefix, False
        if c == '"':
            j = _skip_string(f, i, '"')
            yield "text", f[i:j]
            i = j
        elif c == "'":
            j = _skip_string(f, i, "'")
            if j < len(f) and f[j] == "!":
                yield "prefix", _split_prefix(f[i + 1:j - 1].replace("''", "'"))
                after_prefix = True
                i = j + 1
            else:
                yield "text", f[i:j]
                i = j
        elif c == "[":
            m = re.compile(r"\[(\d+)\](?:([\w.]+)(?::([\w.]+))?)?!").match(f, i)
            if m:
                yield "prefix", (int(m.group(1)), m.group(2) or "", m.group(3) or "")
                after_prefix = True
                i = m.end()
            else:
                j = _skip_brackets(f, i)
                yield "text", f[i:j]
                i = j
        elif c == "#":
            for e in _ERRORS:
                if f[i:i + len(e)].upper() == e:
                    yield "text", f[i:i + len(e)]
                    i += len(e)
                    break
            else:
                yield "text", c
                i += 1
        else:
            m = _WORD.match(f, i)
            if not m:
                yield "text", c
                i += 1
                continue
            word, j = m.group(0), m.end()
            if j < len(f) and f[j] == "!":
                yield "prefix", (None, word, "")
                after_prefix = True
                i = j + 1
                continue
            if not was_after_prefix and j < len(f) and f[j] == ":":
                m2 = _WORD.match(f, j + 1)
                if m2 and m2.end() < len(f) and f[m2.end()] == "!":
                    yield "prefix", (None, word, m2.group(0))
                    after_prefix = True
                    i = m2.end() + 1
                    continue
            if j < len(f) and f[j] == "(":
                yield "function", word
            elif j < len(f) and f[j] == "[" and not word[0].isdigit():
                yield "table", word
            else:
                yield "name", word
            i = j


def canonical(formula, prefix_map=lambda p: p, table_map=None):
    """The formula as a string with each prefix replaced by <book|first|last>
    after prefix_map, and table names after table_map (a dict, case-insensitive)."""
    if formula is None:
        return None
    out = []
    lowered = {k.lower(): v for k, v in (table_map or {}).items()}
    for kind, value in tokens(formula):
        if kind == "prefix":
            book, first, last = prefix_map(value)
            out.append("<%s|%s|%s>" % ("" if book is None else book, first, last))
        elif kind == "table":
            out.append(lowered.get(value.lower(), value))
        else:
            out.append(value)
    return "".join(out)


def names_used(formula):
    """Words that may be defined names (not behind an external [n] prefix)."""
    found = []
    book = None
    for kind, value in tokens(formula or ""):
        if kind == "prefix":
            book = value[0]
            continue
        if kind == "name" and not (book and book > 0):
            w = value
            if not (w[0].isdigit() or "$" in w or w.upper() in ("TRUE", "FALSE")
                    or re.fullmatch(r"[A-Za-z]{1,3}\d+", w) or w.lower().startswith("_xlpm.")):
                found.append(w)
        book = None
    return found

#!/usr/bin/python3
"""Peer: LibreOffice headless copying sheets with importSheet over Python UNO.

    lo_import.py PROFILE_TEMPLATE merge OUT_FILE SOURCE...
    lo_import.py PROFILE_TEMPLATE split OUT_DIR SOURCE

Starts its own soffice.bin on a copy of a warm profile and a private pipe, loads each
source once (hidden, read-only, no macros), imports every sheet into a new document
(one for the merge, one per sheet for the split), stores it with the filter the result's
extension names, and ends its office whatever happened. Start-up is part of the cost,
as it is for an engine that drives the office the same way.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

SOFFICE = "/usr/lib/libreoffice/program/soffice.bin"
FILTERS = {".xlsx": "Calc MS Excel 2007 XML", ".xls": "MS Excel 97"}


def props(**kw):
    out = []
    for k, v in kw.items():
        p = PropertyValue()
        p.Name, p.Value = k, v
        out.append(p)
    return tuple(out)


def start_office(profile):
    pipe = "bench_lo_%d" % os.getpid()
    proc = subprocess.Popen([SOFFICE, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault",
                             "--nolockcheck", "-env:UserInstallation=" + Path(profile).as_uri(),
                             "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % pipe],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + 60
    while True:
        try:
            ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
            return proc, ctx
        except NoConnectException:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("soffice.bin did not come up (exit %s)" % proc.poll())
            time.sleep(0.05)


def new_document(ctx):
    # A model without a frame: documents made through the desktop's factory URL crashed
    # LibreOffice 7.4 now and then during imports.
    doc = ctx.ServiceManager.createInstanceWithContext("com.sun.star.sheet.SpreadsheetDocument", ctx)
    doc.initNew()
    sheets = doc.Sheets
    sheets.getByIndex(0).Name = "__blank__"
    return doc


def import_all(doc, sources):
    sheets = doc.Sheets
    for src in sources:
        for name in src.Sheets.ElementNames:
            sheets.importSheet(src, name, sheets.Count)
    sheets.removeByName("__blank__")


def store(doc, path):
    doc.storeToURL(Path(path).resolve().as_uri(), props(FilterName=FILTERS[Path(path).suffix.lower()], Overwrite=True))
    doc.close(True)


def main():
    template, mode, out, sources = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    if mode not in ("merge", "split") or not sources or (mode == "split" and len(sources) != 1):
        sys.exit(__doc__)
    profile = tempfile.mkdtemp(prefix="bench-lo-")
    proc = None
    try:
        shutil.copytree(template, profile, dirs_exist_ok=True)
        proc, ctx = start_office(profile)
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        load = props(Hidden=True, ReadOnly=True, MacroExecutionMode=0, UpdateDocMode=0)
        docs = []
        for s in sources:
            d = desktop.loadComponentFromURL(Path(s).resolve().as_uri(), "_blank", 0, load)
            if d is None:
                raise RuntimeError("could not load " + s)
            docs.append(d)
        if mode == "merge":
            target = new_document(ctx)
            import_all(target, docs)
            store(target, out)
        else:
            src = docs[0]
            stem = Path(sources[0]).stem
            for n, name in enumerate(src.Sheets.ElementNames, 1):
                target = new_document(ctx)
                target.Sheets.importSheet(src, name, 1)
                target.Sheets.removeByName("__blank__")
                store(target, Path(out) / ("%s.%d%s" % (stem, n, Path(sources[0]).suffix)))
        for d in docs:
            d.close(True)
        desktop.terminate()
    finally:
        if proc is not None:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Times brinvale-batch against its peers on the benchmark sets, in one run.

Every tool does the same job on the same inputs as a separate command, timed from
outside; the runs are interleaved (A B C D A B C D ...) so all tools share the machine's
noise. Prints a Markdown table per set (median, min, max wall time, ratio to ours, peak
memory of the whole process tree) and a summary. Figures only: nothing here passes or
fails on time.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(HERE))
import generate_inputs  # noqa: E402

PY = "/usr/bin/python3"
GNU_TIME = "/usr/bin/time"
PAGE = os.sysconf("SC_PAGE_SIZE")
# Sets on which the slow peers may run fewer times (--slow-runs): the large ones, and
# the 50-sheet .xls merge, which LibreOffice takes about two minutes to store.
LARGE_SETS = {"merge-3x2x100000", "merge-2x1x1000000", "merge-3x2x60000-xls", "split-5x20000", "split-5x20000-xls",
              "merge-10x5x5000-xls"}
SLOW_TOOLS = {"libreoffice", "ssconvert", "openpyxl"}


@dataclass
class BenchSet:
    name: str
    kind: str          # merge | split
    ext: str           # .xlsx | .xls
    folder: Path
    books: list
    sheets_total: int
    source_bytes: int
    largest_sheet_part: int  # uncompressed bytes; 0 when not a zip


@dataclass
class Outcome:
    ok: bool
    wall: float
    peak_rss: int
    why: str = ""


@dataclass
class ToolResult:
    name: str
    outcomes: list = field(default_factory=list)
    unavailable: str = ""


def find_first(paths):
    for p in paths:
        if p and Path(p).is_file() and os.access(p, os.X_OK):
            return str(Path(p).resolve())
    return None


def load_set(root, name, layout):
    kind, books, sheets, rows = layout
    ext = ".xls" if name.endswith("-xls") else ".xlsx"
    folder = root / name
    names = generate_inputs.book_names(kind, books, ext)
    largest = 0
    if ext == ".xlsx":
        for b in names:
            with zipfile.ZipFile(folder / b) as z:
                for i in z.infolist():
                    if i.filename.startswith("xl/worksheets/") and i.filename.endswith(".xml"):
                        largest = max(largest, i.file_size)
    return BenchSet(name, kind, ext, folder, names, books * sheets,
                    sum((folder / b).stat().st_size for b in names), largest)


# ---- running one command, with the peak memory of its whole process tree ----------

def tree_rss(root_pid):
    """Resident memory of the descendants of root_pid (not root_pid itself), in bytes."""
    children = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry.name, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry.name))
    total, todo = 0, list(children.get(root_pid, ()))
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/statm" % pid) as f:
                total += int(f.read().split()[1]) * PAGE
        except (OSError, IndexError, ValueError):
            pass
        todo.extend(children.get(pid, ()))
    return total


def run_timed(cmd, cwd, timeout):
    """Runs cmd under GNU time; returns (exit code, wall s, peak bytes, timed out, left a process, output).

    A process forked from this script carries this script's memory until it execs, and
    Linux keeps that high-water mark across exec, so the peak of a fast tool would read
    as Python's. GNU time forks the tool from a small process instead and reports the
    largest single process of the tree (%M); a poll of /proc adds up the whole tree (an
    office and the script driving it) but can miss a short peak. The larger one counts.
    """
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    rss_file = Path(cwd) / ".maxrss"
    t0 = time.perf_counter()
    proc = subprocess.Popen([GNU_TIME, "-q", "-f", "%M", "-o", str(rss_file)] + cmd, cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    peak = [0]
    done = threading.Event()

    def poll():
        while not done.is_set():
            peak[0] = max(peak[0], tree_rss(proc.pid))
            done.wait(0.01)

    poller = threading.Thread(target=poll, daemon=True)
    poller.start()
    err_chunks = []
    reader = threading.Thread(target=lambda: err_chunks.append(proc.stdout.read()), daemon=True)
    reader.start()
    # Popen.wait(timeout=...) polls, sleeping up to 50 ms between looks, which
    # rounds every short run up to the next 50 ms step; a blocking wait returns
    # the moment the tool ends, and a timer kills it when it overruns.
    timed_out = threading.Event()

    def overrun():
        timed_out.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    killer = threading.Timer(timeout, overrun)
    killer.start()
    proc.wait()
    wall = time.perf_counter() - t0
    killer.cancel()
    timed_out = timed_out.is_set()
    done.set()
    poller.join()
    # Anything of the group still alive (an office left running) is ended here, by its group.
    leftover = False
    try:
        os.killpg(proc.pid, 0)
        leftover = True
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    reader.join(timeout=5)
    try:
        single = int(rss_file.read_text().split()[-1]) * 1024
    except (OSError, ValueError, IndexError):
        single = 0
    rss = max(peak[0], single)
    stderr = b"".join(c for c in err_chunks if c).decode("utf-8", "replace").strip()
    return proc.returncode, wall, rss, timed_out, leftover, stderr


# ---- the tools -----------------------------------------------------------------------

class Tool:
    slow = False

    def __init__(self, name):
        self.name = name

    def unavailable(self):
        return ""

    def supports(self, bset):
        return ""  # reason when it does not

    def command(self, bset, src_dir, out_dir):
        raise NotImplementedError

    def results_in(self, src_dir, out_dir):
        return out_dir

    def accepts(self, rc):
        return rc == 0


class Ours(Tool):
    def __init__(self, binary, checker=None):
        super().__init__("brinvale-batch")
        self.binary = binary
        self.checker = checker   # brinvale-check-xls: a .xls result with a structural fault does not count

    def unavailable(self):
        return "" if self.binary else "not available (no brinvale-batch built)"

    def command(self, bset, src_dir, out_dir):
        flag = "--xls" if bset.ext == ".xls" else "--xlsx"
        return [self.binary, bset.kind, flag, "--overwrite", str(src_dir)] + bset.books

    def results_in(self, src_dir, out_dir):
        return src_dir  # it writes beside the sources, as the window does

    def accepts(self, rc):
        return rc in (0, 1)  # 1: written, with a warning; the output is still checked


class Floor(Tool):
    def __init__(self, binary):
        super().__init__("floor (inflate+deflate)")
        self.binary = binary

    def unavailable(self):
        return "" if self.binary else "not available (build target zip_floor)"

    def supports(self, bset):
        return "" if bset.ext == ".xlsx" else "n/a for BIFF"

    def command(self, bset, src_dir, out_dir):
        return [self.binary, str(out_dir / "floor.zip")] + [str(src_dir / b) for b in bset.books]


class LibreOffice(Tool):
    slow = True

    def __init__(self, profile):
        super().__init__("libreoffice")
        self.profile = profile

    def command(self, bset, src_dir, out_dir):
        script = str(HERE / "peers" / "lo_import.py")
        srcs = [str(src_dir / b) for b in bset.books]
        if bset.kind == "merge":
            return [PY, script, str(self.profile), "merge", str(out_dir / ("merged" + bset.ext))] + srcs
        return [PY, script, str(self.profile), "split", str(out_dir)] + srcs


class Ssconvert(Tool):
    slow = True

    def __init__(self):
        super().__init__("ssconvert")

    def unavailable(self):
        return "" if shutil.which("ssconvert") else "not available (gnumeric not installed)"

    def supports(self, bset):
        # -S is refused by the xlsx and xls exporters ("does not have the ability to split
        # a workbook into sheets") and --export-range is ignored by them.
        return "" if bset.kind == "merge" else "n/a: cannot write one file per sheet as xlsx/xls"

    def command(self, bset, src_dir, out_dir):
        return ["ssconvert", "--merge-to=" + str(out_dir / ("merged" + bset.ext))] + [str(src_dir / b) for b in bset.books]


class Openpyxl(Tool):
    slow = True

    def __init__(self):
        super().__init__("openpyxl (values)")

    def supports(self, bset):
        return "" if bset.ext == ".xlsx" else "n/a: openpyxl has no .xls"

    def command(self, bset, src_dir, out_dir):
        script = str(HERE / "peers" / "openpyxl_copy.py")
        return [PY, script, bset.kind, str(out_dir / "merged.xlsx" if bset.kind == "merge" else out_dir)] + \
            [str(src_dir / b) for b in bset.books]


# ---- checking what a tool wrote ----------------------------------------------------

# The memory target of the native .xls engine: the sources' total size plus this.
XLS_MEMORY_MARGIN = 30e6


def sheets_in_xls(path):
    """Worksheets a BIFF8 result lists (with on_demand, xlrd reads only the globals)."""
    import xlrd
    book = xlrd.open_workbook(str(path), on_demand=True)
    try:
        return book.nsheets
    finally:
        book.release_resources()


# The native .xlsx engine streams every sheet: its peak stays under this whatever the
# sheet's size.
XLSX_MEMORY_TARGET = 100e6


def memory_target(bset):
    """What ours' peak should stay under: 100 MB for .xlsx, the sources' size plus 30 MB
    for .xls."""
    if bset.ext == ".xls":
        return bset.source_bytes + XLS_MEMORY_MARGIN
    return XLSX_MEMORY_TARGET


def structural_faults(checker, files):
    """The structural checker's first finding on ours' .xls results, or ""."""
    for f in files:
        p = subprocess.run([checker, str(f)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if p.returncode != 0:
            first = p.stdout.decode("utf-8", "replace").strip().splitlines()
            return "checker: " + (first[0][:160] if first else "exit %d" % p.returncode)
    return ""


def sheets_in_xlsx(path):
    with zipfile.ZipFile(path) as z:
        if z.testzip() is not None:
            raise ValueError("bad CRC")
        return z.read("xl/workbook.xml").count(b"<sheet ")


def verify(tool, bset, files):
    """Returns "" when the output is plausible, else why not."""
    if not files:
        return "wrote nothing"
    magic = b"PK\x03\x04" if (bset.ext == ".xlsx" or isinstance(tool, Floor)) else b"\xd0\xcf\x11\xe0"
    for f in files:
        with open(f, "rb") as fh:
            if fh.read(4) != magic:
                return "%s is not a %s file" % (f.name, "zip" if magic[:2] == b"PK" else "BIFF/OLE")
    total = sum(f.stat().st_size for f in files)
    if total < 0.2 * bset.source_bytes:
        return "output implausibly small (%d of %d source bytes)" % (total, bset.source_bytes)
    if isinstance(tool, Floor):
        return ""
    want_files = 1 if bset.kind == "merge" else bset.sheets_total
    if len(files) != want_files:
        return "%d files written, %d expected" % (len(files), want_files)
    if bset.ext == ".xlsx":
        try:
            got = sum(sheets_in_xlsx(f) for f in files)
        except (zipfile.BadZipFile, KeyError, ValueError) as e:
            return "unreadable result: %s" % e
        # A new workbook starts with a blank sheet, and a tool may keep it (the window's
        # jobs do, as the office always did): one extra sheet per file is allowed.
        if not bset.sheets_total <= got <= bset.sheets_total + len(files):
            return "%d sheets written, %d expected" % (got, bset.sheets_total)
    else:
        try:
            got = sum(sheets_in_xls(f) for f in files)
        except Exception as e:  # noqa: BLE001 - any failure to read is the reason
            return "unreadable result: %s" % e
        if not bset.sheets_total <= got <= bset.sheets_total + len(files):
            return "%d sheets written, %d expected" % (got, bset.sheets_total)
        if isinstance(tool, Ours) and tool.checker:
            return structural_faults(tool.checker, files)
    return ""


def run_once(tool, bset, work, n, timeout):
    base = work / bset.name / ("%s-%d" % (tool.name.split()[0], n))
    shutil.rmtree(base, ignore_errors=True)
    src_dir, out_dir = base / "src", base / "out"
    src_dir.mkdir(parents=True)
    out_dir.mkdir()
    for b in bset.books:
        try:
            os.link(bset.folder / b, src_dir / b)
        except OSError:
            shutil.copy2(bset.folder / b, src_dir / b)
    rc, wall, rss, timed_out, leftover, stderr = run_timed(tool.command(bset, src_dir, out_dir), base, timeout)
    where = tool.results_in(src_dir, out_dir)
    files = sorted(p for p in where.iterdir() if p.is_file() and p.name not in bset.books
                   and not p.name.startswith("."))
    why = ""
    if timed_out:
        why = "timed out after %d s" % timeout
    elif not tool.accepts(rc):
        last = stderr.splitlines()[-1] if stderr else ""
        why = "exit %d%s" % (rc, (": " + last[:120]) if last else "")
    if not why:
        why = verify(tool, bset, files)
    if leftover and not why:
        why = "left a process behind"
    shutil.rmtree(base, ignore_errors=True)
    note = "exit %d (warnings)" % rc if not why and rc else ""
    return Outcome(not why, wall, rss, why or note)


# ---- the table -----------------------------------------------------------------------

def mb(n):
    return "%.0f" % (n / 1e6)


def summary_of(result):
    good = [o for o in result.outcomes if o.ok]
    if result.unavailable:
        return None, result.unavailable
    if not good:
        whys = sorted({o.why for o in result.outcomes}) or ["not run"]
        return None, "failed: " + "; ".join(whys)
    return good, ""


def set_table(bset, results):
    lines = []
    head = "### %s (%s, %d sheets, %.1f MB of sources" % (bset.name, bset.kind, bset.sheets_total, bset.source_bytes / 1e6)
    if bset.largest_sheet_part:
        head += ", largest sheet part %.1f MB uncompressed" % (bset.largest_sheet_part / 1e6)
    if memory_target(bset):
        head += ", memory target < %.1f MB" % (memory_target(bset) / 1e6)
    lines.append(head + ")")
    lines.append("")
    lines.append("| tool | runs ok | median s | min s | max s | × ours | peak RSS MB | note |")
    lines.append("|---|---|---|---|---|---|---|---|")
    ours = results[0]
    ours_good, _ = summary_of(ours)
    ours_med = statistics.median(o.wall for o in ours_good) if ours_good else None
    for r in results:
        good, why = summary_of(r)
        if good is None:
            lines.append("| %s | 0/%d | | | | | | %s |" % (r.name, len(r.outcomes), why))
            continue
        walls = [o.wall for o in good]
        med = statistics.median(walls)
        ratio = "%.2f" % (med / ours_med) if ours_med else ""
        fails = sorted({o.why for o in r.outcomes if o.why})
        lines.append("| %s | %d/%d | %.3f | %.3f | %.3f | %s | %s | %s |" % (
            r.name, len(good), len(r.outcomes), med, min(walls), max(walls), ratio,
            mb(max(o.peak_rss for o in good)), "; ".join(fails)))
    return lines


def summary_table(all_results):
    lines = ["### Summary (median wall seconds; × = peer median / ours)", "",
             "| set | ours | floor | libreoffice | ssconvert | openpyxl | fastest peer ÷ ours | ours peak MB / target MB |",
             "|---|---|---|---|---|---|---|---|"]
    for bset, results in all_results:
        med = {}
        for r in results:
            good, _ = summary_of(r)
            med[r.name.split()[0]] = statistics.median(o.wall for o in good) if good else None
        ours = med.get("brinvale-batch")
        cells = []
        for k in ("brinvale-batch", "floor", "libreoffice", "ssconvert", "openpyxl"):
            v = med.get(k)
            cells.append("" if v is None else ("%.3f" % v + ("" if k == "brinvale-batch" or not ours else " (×%.1f)" % (v / ours))))
        peers = [med[k] for k in ("libreoffice", "ssconvert", "openpyxl") if med.get(k) is not None]
        fastest = "%.2f" % (min(peers) / ours) if ours and peers else ""
        ours_good, _ = summary_of(results[0])
        mem = ""
        if ours_good:
            mem = mb(max(o.peak_rss for o in ours_good))
            mem += " / " + ("%.1f" % (memory_target(bset) / 1e6) if memory_target(bset) else "n/a")
        lines.append("| %s | %s | %s | %s |" % (bset.name, " | ".join(cells), fastest, mem))
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--inputs", default=str(REPO / "build-bench" / "inputs"), help="cache of generated inputs")
    ap.add_argument("--work", help="folder for the runs' scratch folders (default: beside the inputs)")
    ap.add_argument("--runs", type=int, default=5, help="runs per tool and set (default 5)")
    ap.add_argument("--slow-runs", type=int, help="runs of libreoffice/ssconvert/openpyxl on the large sets")
    ap.add_argument("--sets", nargs="*", help="only these sets")
    ap.add_argument("--no-xls", action="store_true", help="skip the .xls sets")
    ap.add_argument("--tools", nargs="*", help="only these tools (brinvale-batch floor libreoffice ssconvert openpyxl)")
    ap.add_argument("--batch", help="path of brinvale-batch (default: build/app)")
    ap.add_argument("--floor", help="path of zip_floor (default: build/bench)")
    ap.add_argument("--checker", help="path of brinvale-check-xls (default: build/tests/checker)")
    ap.add_argument("--timeout", type=int, default=900, help="seconds before one run is ended")
    ap.add_argument("--out", help="also write the tables to this file")
    args = ap.parse_args()

    root = Path(args.inputs).resolve()
    gen = [PY, str(HERE / "generate_inputs.py"), str(root)] + (["--no-xls"] if args.no_xls else [])
    subprocess.run(gen + (["--only"] + args.sets if args.sets else []), check=True)
    # A folder of its own, so two drivers never clear each other's runs.
    work = Path(tempfile.mkdtemp(prefix="work-", dir=Path(args.work).resolve() if args.work else root.parent))
    profile = generate_inputs.warm_profile(root)

    batch = find_first([args.batch, REPO / "build/app/brinvale-batch"])
    floor = find_first([args.floor, REPO / "build/bench/zip_floor"])
    checker = find_first([args.checker, REPO / "build/tests/checker/brinvale-check-xls"])
    tools = [Ours(batch, checker), Floor(floor), LibreOffice(profile), Ssconvert(), Openpyxl()]
    if args.tools:
        tools = [t for t in tools if t.name.split()[0] in args.tools or t.name.split()[0] == "brinvale-batch"]
    print("brinvale-batch: %s\nzip_floor: %s\nbrinvale-check-xls: %s" % (
        batch or "not available", floor or "not available", checker or "not available"), flush=True)

    layouts = dict(generate_inputs.XLSX_SETS)
    layouts.update({k: v for k, v in generate_inputs.XLSX_LARGE_SETS.items() if args.sets and k in args.sets})
    if not args.no_xls:
        layouts.update(generate_inputs.XLS_SETS)
    all_results = []
    for name, layout in layouts.items():
        if args.sets and name not in args.sets:
            continue
        bset = load_set(root, name, layout)
        results = [ToolResult(t.name) for t in tools]
        for t, r in zip(tools, results):
            r.unavailable = t.unavailable() or t.supports(bset)
        if args.tools and "brinvale-batch" not in args.tools:
            results[0].unavailable = "not run (--tools)"
        runs_of = {t.name: (args.slow_runs if (args.slow_runs and t.slow and name in LARGE_SETS) else args.runs)
                   for t in tools}
        for n in range(args.runs):
            for t, r in zip(tools, results):
                if r.unavailable or n >= runs_of[t.name]:
                    continue
                o = run_once(t, bset, work, n, args.timeout)
                r.outcomes.append(o)
                print("  %-22s %-26s run %d: %7.3f s %6s MB %s" % (name, t.name, n + 1, o.wall, mb(o.peak_rss),
                                                                   ("ok " + o.why).strip() if o.ok else o.why), flush=True)
        all_results.append((bset, results))

    lines = ["## Benchmark, %s, %d runs (interleaved)%s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), args.runs,
        ", %d for the slow peers on the large sets" % args.slow_runs if args.slow_runs else ""), ""]
    lines += summary_table(all_results) + [""]
    for bset, results in all_results:
        lines += set_table(bset, results) + [""]
    text = "\n".join(lines)
    print("\n" + text)
    if args.out:
        Path(args.out).write_text(text + "\n")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

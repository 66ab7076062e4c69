"""Every parts-list file of the shared corpus of real files through
tessaloom-cli, in each output mode, with the example library: every line of
the workbook carries the colour that an independent reading of the file gives
(BrickStore: the item's <ColorName>, else BrickLink's name of its id;
Rebrickable CSV: Rebrickable's name of the colour id; LDraw: the LDraw colour
definitions), and every colour folder is one of those colours.

Usage: corpus_colours.py CLI SOURCE_DIR CORPUS_DIR WORK_DIR
The corpus is needed: a missing corpus file fails the test.
"""
import collections
import csv
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import openpyxl

CLI, SOURCE, CORPUS, WORK = (Path(a) for a in sys.argv[1:5])
MODES = ("stl", "orca", "bambu")
ENCRYPTED = "was saved encrypted by BrickLink Studio; re-save it in Studio 2.24 or later, or export it as LDraw."
failures = []


def fail(what):
    failures.append(what)


def table(path, name_column="name"):
    with open(path, newline="", encoding="utf-8") as f:
        return {int(r["id"]): r[name_column] for r in csv.DictReader(f)}


BRICKLINK = table(CORPUS / "bricklink/colors.csv")
REBRICKABLE = table(CORPUS / "rebrickable/colors.csv")
LDCONFIG = {
    int(code): name.replace("_", " ")
    for name, code in re.findall(r"0 !COLOUR\s+(\S+)\s+CODE\s+(\d+)",
                                 (SOURCE / "ldraw/LDConfig.ldr").read_text(encoding="utf-8"))
}


def as_int(text):
    try:
        return int(text.strip())
    except (ValueError, AttributeError):
        return None


# Each reader gives (lines, exact): lines as (part, quantity, colour) when
# `exact`, else only the colours that lines may carry; or a message to expect.
def read_bsx(path):
    lines = []
    for item in ET.parse(path).getroot().iter("Item"):
        if item.findtext("ItemTypeID", "") != "P":
            continue
        colour, qty = as_int(item.findtext("ColorID", "0")), as_int(item.findtext("Qty", "1"))
        # An item of quantity 0 makes nothing and is left out of the list.
        if colour is None or qty is None or qty == 0:
            continue
        name = (item.findtext("ColorName") or "").strip() or BRICKLINK.get(colour, f"Color {colour}")
        lines.append((item.findtext("ItemID", "").strip(), qty, name))
    return lines, True


def read_csv(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = list(csv.reader(f))
    if {"elementId", "Element ID"} & set(rows[0]):
        return "LEGO Pick-A-Brick CSV is not supported"
    col = {name: i for i, name in enumerate(rows[0])}
    lines = []
    for row in rows[1:]:
        if not row:
            continue
        cell = lambda name, default: row[col[name]] if name in col and col[name] < len(row) and row[col[name]] else default
        if cell("Is Spare", "False").strip().lower() in ("true", "1", "yes"):
            continue
        colour, qty = as_int(cell("Color", "0")), as_int(cell("Quantity", "1"))
        if colour is None or qty is None or qty == 0:
            continue
        lines.append((cell("Part", "").strip(), qty, REBRICKABLE.get(colour, "Unknown")))
    return lines, True


def ldraw_name(code):
    return LDCONFIG.get(code, f"Color {code}")


def read_ldraw_text(text):
    refs = []
    for raw in text.splitlines():
        line = raw.strip()
        if not line.startswith("1 "):
            continue
        tokens = line.split()
        if len(tokens) < 15:
            continue
        reference = line.split(None, 14)[14]
        stem = re.split(r"[/\\]", reference)[-1]
        if "." in stem[1:] and " " not in stem[stem.rindex("."):]:
            stem = stem[:stem.rindex(".")]
        refs.append((stem, int(tokens[1])))
    if re.search(r"^\s*0\s+FILE\s", text, re.M):
        # Sub-models: colour 16 inside takes a placing colour, so any colour
        # that the document names may appear.
        return {ldraw_name(code) for _, code in refs}, False
    counts = collections.Counter(refs)
    return [(part, n, ldraw_name(code)) for (part, code), n in counts.items()], True


def read_ldraw(path):
    return read_ldraw_text(path.read_bytes().decode("utf-8", "ignore"))


def read_io(path):
    with zipfile.ZipFile(path) as z:
        entry = next(i for i in z.infolist() if i.filename.lower().endswith(".ldr"))
        if entry.flag_bits & 0x1:
            return f"{path.name} {ENCRYPTED}"
        return read_ldraw_text(z.read(entry).decode("utf-8", "ignore"))


READERS = {".bsx": read_bsx, ".csv": read_csv, ".ldr": read_ldraw, ".mpd": read_ldraw, ".io": read_io}


def workbook_lines(book):
    sheet = openpyxl.load_workbook(book, read_only=True).worksheets[0]
    lines = []
    for row in list(sheet.iter_rows(values_only=True))[1:]:
        if row[0] is None:
            break
        lines.append((str(row[0]), int(row[3]), row[4] or ""))
    return lines


def check(path, mode):
    expected = READERS[path.suffix.lower()](path)
    out = WORK / mode / path.stem
    # A home of its own: no colour cache, so CSV colours come from the built-in table.
    home = WORK / "home"
    home.mkdir(parents=True, exist_ok=True)
    run = subprocess.run([str(CLI), "--moc", str(path), "--library", str(SOURCE / "examples/library"), "--output",
                          str(out), "--output-mode", mode, "--on-conflict", "overwrite"],
                         capture_output=True, text=True, timeout=600, env={**os.environ, "HOME": str(home)})
    label = f"{path.relative_to(CORPUS)} ({mode})"
    if isinstance(expected, str):
        if run.returncode != 1 or expected not in run.stderr:
            fail(f"{label}: wanted the failure {expected!r}, got exit {run.returncode}: {run.stderr.strip()}")
        return
    if run.returncode != 0:
        fail(f"{label}: exit {run.returncode}: {run.stderr.strip()}")
        return
    (set_dir,) = [d for d in out.iterdir() if d.is_dir()]
    (book,) = set_dir.glob("parts_list_*.xlsx")
    got = workbook_lines(book)
    allowed, exact = expected
    if exact:
        if collections.Counter(got) != collections.Counter(allowed):
            fail(f"{label}: workbook lines differ: extra {collections.Counter(got) - collections.Counter(allowed)}, "
                 f"lacking {collections.Counter(allowed) - collections.Counter(got)}")
        allowed = {colour for _, _, colour in allowed}
    else:
        for part, _, colour in got:
            if colour not in allowed:
                fail(f"{label}: {part} in colour {colour!r}, which the file does not name")
    folders = {d.name for d in set_dir.iterdir() if d.is_dir()}
    stray = folders - {c.replace(" ", "_").replace("/", "-") for c in allowed}
    if stray:
        fail(f"{label}: colour folders {sorted(stray)} are not colours of the file")
    if any(set_dir.glob("*.stl")):
        fail(f"{label}: copies at the top of the set folder")
    has_copies = any(set_dir.glob("*/*.stl"))
    has_3mf = any(set_dir.glob("parts_colored_*.3mf"))
    if mode != "stl" and has_copies != has_3mf:
        fail(f"{label}: copies {has_copies}, 3MF projects {has_3mf}")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    files = sorted(p for folder in ("bsx", "csv", "ldr", "io") for p in (CORPUS / folder).glob("*")
                   if p.suffix.lower() in READERS)
    kinds = collections.Counter(p.suffix.lower() for p in files)
    # The corpus as its README lists it; a file gone is a failure, not a pass.
    wanted = {".bsx": 6, ".csv": 6, ".ldr": 6, ".mpd": 11, ".io": 4}
    if kinds != collections.Counter(wanted):
        fail(f"corpus files by kind: {dict(kinds)}, wanted {wanted} in {CORPUS}")
    for path in files:
        for mode in MODES:
            check(path, mode)
    for f in failures:
        print(f)
    print(f"{len(files)} files, {len(MODES)} modes each: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Dumps what a user sees in an .xlsx workbook as JSON, read with openpyxl.

Usage: xlsx_dump.py WORKBOOK
Prints {"sheets": [{"name", "freeze", "merged", "widths", "heights", "cells"}]}
where "cells" maps a cell reference to its value, type and style.
"""
import json
import sys

import openpyxl


def color(c):
    if c is None:
        return None
    if c.type == "rgb":
        return c.rgb
    if c.type == "theme":
        return "theme:%d" % c.theme
    if c.type == "indexed":
        return "indexed:%d" % c.indexed
    return None


def cell_info(cell, links):
    f = cell.font
    fill = cell.fill
    b = cell.border
    return {
        "value": cell.value,
        "type": type(cell.value).__name__,
        "font": {
            "name": f.name,
            "size": f.sz,
            "bold": bool(f.b),
            "italic": bool(f.i),
            "color": color(f.color),
            "underline": f.u,
        },
        "fill": color(fill.fgColor) if fill.fill_type == "solid" else None,
        "border": {
            side: [getattr(b, side).style, color(getattr(b, side).color)]
            for side in ("left", "right", "top", "bottom")
        },
        "align": [cell.alignment.horizontal, cell.alignment.vertical],
        "link": links.get(cell.coordinate),
    }


def main():
    wb = openpyxl.load_workbook(sys.argv[1])
    out = {"sheets": []}
    for ws in wb.worksheets:
        links = {}
        for row in ws.iter_rows():
            for cell in row:
                if cell.hyperlink is not None:
                    links[cell.coordinate] = cell.hyperlink.target
        cells = {}
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is not None or cell.has_style:
                    cells[cell.coordinate] = cell_info(cell, links)
        out["sheets"].append(
            {
                "name": ws.title,
                "freeze": ws.freeze_panes,
                "merged": sorted(str(r) for r in ws.merged_cells.ranges),
                "widths": {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth},
                "heights": {str(k): d.height for k, d in ws.row_dimensions.items() if d.height is not None},
                "max_row": ws.max_row,
                "cells": cells,
            }
        )
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()

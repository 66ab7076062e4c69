#!/usr/bin/env python3
"""Checks that a slicer 3MF project is ready to slice, reading it with Python's
zipfile and xml modules only (independently of the writer), and prints JSON:

  plates      [[plater_id, parts on it], ...] for the plates that hold parts
  oversize    object names standing alone on a plate although they break the margin
  density     sum of the parts' footprint areas / (plates used x printable area)
  group_fill  sum of the parts' footprint areas / sum of each plate's group
              bounding box area (how compact the groups are)
  off_centre  [[plater_id, dx, dy], ...] for the plates whose group bounding
              box is more than 1 mm off the printable area's centre
  filaments   the project's filament count
  problems    every broken rule, as text (empty when the project is fine)

Rules, per build item: its footprint is the XY bounding box of its mesh
vertices moved by the component and item transforms; the item's plate by
position is the first plate (in the slicers' grid: round(sqrt(n)) columns, one
more when short, 1.2 x the bed size in whole mm apart, rows toward -Y) whose
rectangle it touches, and must be the plate whose model_instance lists it in
model_settings.config. On each plate, no two footprints closer than the gap;
each footprint inside the printable area by the margin and not touching an
excluded area, except for a part alone on its plate (too large for any place).
In model_settings.config every part id names the mesh its component uses, and
no mesh id is used in two part files. A project holds at most 36 plates and 16
filaments; every object prints with one of the project's filaments, and the
objects of one plate with the same one.

Usage: check_plates.py FILE.3mf [GAP] [MARGIN]
"""

import json
import math
import sys
import xml.etree.ElementTree as ET
import zipfile

CORE = "{http://schemas.microsoft.com/3dmanufacturing/core/2015/02}"
PROD = "{http://schemas.microsoft.com/3dmanufacturing/production/2015/06}"
EPS = 1e-6


def matrix(text):
    v = [float(x) for x in (text or "1 0 0 0 1 0 0 0 1 0 0 0").split()]
    # Column order: m00 m10 m20 m01 m11 m21 m02 m12 m22 tx ty tz.
    return lambda p: (v[0] * p[0] + v[3] * p[1] + v[6] * p[2] + v[9],
                      v[1] * p[0] + v[4] * p[1] + v[7] * p[2] + v[10],
                      v[2] * p[0] + v[5] * p[1] + v[8] * p[2] + v[11])


def points(values):
    return [tuple(float(c) for c in p.lower().split("x")) for p in values]


def box(pts):
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return (min(xs), min(ys), max(xs), max(ys))


def distance(a, b):
    dx = max(0.0, a[0] - b[2], b[0] - a[2])
    dy = max(0.0, a[1] - b[3], b[1] - a[3])
    return math.hypot(dx, dy)


def touches(a, b):
    return a[0] <= b[2] and b[0] <= a[2] and a[1] <= b[3] and b[1] <= a[3]


def main(path, gap, margin):
    problems = []
    with zipfile.ZipFile(path) as z:
        project = json.loads(z.read("Metadata/project_settings.config").decode("utf-8"))
        bed = box(points(project["printable_area"]))
        excluded = [box(points(project["bed_exclude_area"]))] if project.get("bed_exclude_area") else []
        width, depth = int(bed[2] - bed[0]), int(bed[3] - bed[1])

        meshes = {}  # (path, id) -> vertices

        def mesh(entry_path, object_id):
            key = (entry_path, object_id)
            if key not in meshes:
                root = ET.fromstring(z.read(entry_path.lstrip("/")))
                for obj in root.iter(CORE + "object"):
                    if obj.get("id") == object_id:
                        meshes[key] = [(float(v.get("x")), float(v.get("y")), float(v.get("z")))
                                       for v in obj.iter(CORE + "vertex")]
                if key not in meshes:
                    problems.append(f"no mesh {object_id} in {entry_path}")
                    meshes[key] = []
            return meshes[key]

        model = ET.fromstring(z.read("3D/3dmodel.model"))
        components = {}
        for obj in model.find(CORE + "resources").findall(CORE + "object"):
            comps = obj.find(CORE + "components")
            components[obj.get("id")] = [
                (c.get(PROD + "path"), c.get("objectid"), c.get("transform"))
                for c in (comps.findall(CORE + "component") if comps is not None else [])
            ]

        settings = ET.fromstring(z.read("Metadata/model_settings.config"))
        names, listed, extruder = {}, {}, {}
        filaments = len(project.get("filament_colour", []))
        if filaments > 16:
            problems.append(f"{filaments} filaments")
        for obj in settings.findall("object"):
            meta = {m.get("key"): m.get("value") for m in obj.findall("metadata")}
            names[obj.get("id")] = meta.get("name")
            extruder[obj.get("id")] = int(meta.get("extruder", "1"))
            if not 1 <= extruder[obj.get("id")] <= filaments:
                problems.append(f"object {obj.get('id')}: filament {extruder[obj.get('id')]} of {filaments}")
            part = obj.find("part")
            comps = components.get(obj.get("id"), [])
            if part is not None and comps and part.get("id") != comps[0][1]:
                problems.append(f"object {obj.get('id')}: part id {part.get('id')} is not mesh {comps[0][1]}")
        plate_ids = []
        for plate in settings.findall("plate"):
            meta = {m.get("key"): m.get("value") for m in plate.findall("metadata")}
            plate_ids.append(int(meta["plater_id"]))
            for inst in plate.findall("model_instance"):
                imeta = {m.get("key"): m.get("value") for m in inst.findall("metadata")}
                listed[imeta["object_id"]] = int(meta["plater_id"])
        n = len(plate_ids)
        if n > 36:
            problems.append(f"{n} plates")
        for plate in plate_ids:
            used_filaments = {extruder.get(oid) for oid, p in listed.items() if p == plate}
            if len(used_filaments) > 1:
                problems.append(f"plate {plate}: filaments {sorted(used_filaments)}")
        columns = round(math.sqrt(n))
        if math.sqrt(n) > columns:
            columns += 1
        origins = [((i % columns) * width * 1.2, -(i // columns) * depth * 1.2) for i in range(n)]

        # Mesh ids are unique across the part files (the slicers cache meshes by id alone).
        paths_of_id = {}
        for comps in components.values():
            for entry_path, mesh_id, _ in comps:
                paths_of_id.setdefault(mesh_id, set()).add(entry_path)
        for mesh_id, paths in sorted(paths_of_id.items()):
            if len(paths) > 1:
                problems.append(f"mesh id {mesh_id} in {len(paths)} part files")

        on_plate = {}  # plate number -> [(name, footprint)]
        for item in model.find(CORE + "build").findall(CORE + "item"):
            oid = item.get("objectid")
            place = matrix(item.get("transform"))
            pts = []
            for entry_path, mesh_id, transform in components.get(oid, []):
                inner = matrix(transform)
                pts += [place(inner(v)) for v in mesh(entry_path, mesh_id)]
            if not pts:
                problems.append(f"object {oid}: no vertices")
                continue
            if min(p[2] for p in pts) < -EPS:
                problems.append(f"object {oid}: below the plate")
            fp = box(pts)
            by_position = None
            for i, (ox, oy) in enumerate(origins):
                rect = (ox + bed[0], oy + bed[1], ox + bed[2], oy + bed[3])
                if touches(fp, rect):
                    by_position = i + 1
                    break
            if by_position != listed.get(oid):
                problems.append(f"object {oid}: on plate {by_position} by position, listed on {listed.get(oid)}")
                continue
            ox, oy = origins[by_position - 1]
            on_plate.setdefault(by_position, []).append(
                (names.get(oid), (fp[0] - ox, fp[1] - oy, fp[2] - ox, fp[3] - oy)))

    area = 0.0
    group_area = 0.0
    oversize = []
    off_centre = []
    for plate, parts in sorted(on_plate.items()):
        group = (min(fp[0] for _, fp in parts), min(fp[1] for _, fp in parts),
                 max(fp[2] for _, fp in parts), max(fp[3] for _, fp in parts))
        group_area += (group[2] - group[0]) * (group[3] - group[1])
        dx = (group[0] + group[2]) / 2 - (bed[0] + bed[2]) / 2
        dy = (group[1] + group[3]) / 2 - (bed[1] + bed[3]) / 2
        if abs(dx) > 1 or abs(dy) > 1:
            off_centre.append([plate, round(dx, 2), round(dy, 2)])
        for i, (name, fp) in enumerate(parts):
            area += (fp[2] - fp[0]) * (fp[3] - fp[1])
            inside = (fp[0] >= bed[0] + margin - EPS and fp[1] >= bed[1] + margin - EPS and
                      fp[2] <= bed[2] - margin + EPS and fp[3] <= bed[3] - margin + EPS)
            clear = all(not touches(fp, ex) for ex in excluded)
            if not (inside and clear):
                if len(parts) == 1:
                    oversize.append(name)
                else:
                    problems.append(f"plate {plate}: {name} outside the printable area or on an excluded area")
            for other_name, other in parts[:i]:
                if distance(fp, other) < gap - EPS:
                    problems.append(f"plate {plate}: {name} and {other_name} closer than {gap} mm")
    used = len(on_plate)
    bed_area = (bed[2] - bed[0]) * (bed[3] - bed[1])
    json.dump({
        "plates": [[p, len(parts)] for p, parts in sorted(on_plate.items())],
        "oversize": oversize,
        "density": area / (used * bed_area) if used else 0.0,
        "group_fill": area / group_area if group_area else 0.0,
        "off_centre": off_centre,
        "filaments": filaments,
        "problems": problems,
    }, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 4.0,
         float(sys.argv[3]) if len(sys.argv) > 3 else 3.0)

#!/usr/bin/env python3
"""Reads a slicer 3MF project with Python's zipfile and xml modules and prints
what the tests check, as JSON on stdout:

  entries         entry names in package order
  deflated        true when every entry but the PNG pictures is deflate-compressed
  stored_pictures true when every PNG picture is stored as it is
  rels            [[Target, Id, Type], ...] of 3D/_rels/3dmodel.model.rels
  root_rels       the same for _rels/.rels
  application     <metadata name="Application"> of 3D/3dmodel.model
  objects         {object id: [[p:path, objectid, transform], ...]}  (components)
  items           [[objectid, transform], ...]  (build items, in order)
  part_files      {entry: {"ids": [...], "vertices": n, "triangles": m,
                           "min": [x, y, z], "max": [x, y, z],
                           "faces": [[[x, y, z] x 3], ...]}}  for 3D/Objects/*
                  (faces: each triangle's corners in its winding order)
  names           {object id: [object name, first part name, extruder]}
  part_ids        {object id: id of its first part}
  plates          [[plater_id, [object ids of the instances]], ...]
  filament_colour the array in Metadata/project_settings.config (parsed as JSON)
"""

import json
import sys
import xml.etree.ElementTree as ET
import zipfile

CORE = "{http://schemas.microsoft.com/3dmanufacturing/core/2015/02}"
PROD = "{http://schemas.microsoft.com/3dmanufacturing/production/2015/06}"
RELS = "{http://schemas.openxmlformats.org/package/2006/relationships}"


def rels_of(z, name):
    if name not in z.namelist():
        return None
    root = ET.fromstring(z.read(name))
    return [[r.get("Target"), r.get("Id"), r.get("Type")] for r in root.iter(RELS + "Relationship")]


def mesh_summary(data):
    root = ET.fromstring(data)
    ids, verts, tris, faces = [], [], 0, []
    for obj in root.iter(CORE + "object"):
        ids.append(int(obj.get("id")))
        for v in obj.iter(CORE + "vertex"):
            verts.append((float(v.get("x")), float(v.get("y")), float(v.get("z"))))
        n = len(verts)
        for t in obj.iter(CORE + "triangle"):
            for k in ("v1", "v2", "v3"):
                if not 0 <= int(t.get(k)) < n:
                    raise SystemExit(f"bad vertex index {t.get(k)}")
            faces.append([list(verts[int(t.get(k))]) for k in ("v1", "v2", "v3")])
            tris += 1
    lo = [min(v[i] for v in verts) for i in range(3)] if verts else None
    hi = [max(v[i] for v in verts) for i in range(3)] if verts else None
    return {"ids": ids, "vertices": len(verts), "triangles": tris, "min": lo, "max": hi, "faces": faces}


def main(path):
    out = {}
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        out["entries"] = [i.filename for i in infos]
        out["deflated"] = all(i.compress_type == zipfile.ZIP_DEFLATED
                              for i in infos if not i.filename.endswith(".png"))
        out["stored_pictures"] = all(i.compress_type == zipfile.ZIP_STORED
                                     for i in infos if i.filename.endswith(".png"))
        out["rels"] = rels_of(z, "3D/_rels/3dmodel.model.rels")
        out["root_rels"] = rels_of(z, "_rels/.rels")

        model = ET.fromstring(z.read("3D/3dmodel.model"))
        app = [m.text for m in model.findall(CORE + "metadata") if m.get("name") == "Application"]
        out["application"] = app[0] if app else None
        out["objects"] = {}
        for obj in model.find(CORE + "resources").findall(CORE + "object"):
            comps = obj.find(CORE + "components")
            out["objects"][obj.get("id")] = [
                [c.get(PROD + "path"), c.get("objectid"), c.get("transform")]
                for c in (comps.findall(CORE + "component") if comps is not None else [])
            ]
        out["items"] = [[i.get("objectid"), i.get("transform")] for i in model.find(CORE + "build")]

        out["part_files"] = {
            name: mesh_summary(z.read(name)) for name in out["entries"] if name.startswith("3D/Objects/")
        }

        settings = ET.fromstring(z.read("Metadata/model_settings.config"))
        names = {}
        part_ids = {}
        for obj in settings.findall("object"):
            meta = {m.get("key"): m.get("value") for m in obj.findall("metadata")}
            part = obj.find("part")
            part_name = None
            if part is not None:
                part_ids[obj.get("id")] = part.get("id")
                part_name = {m.get("key"): m.get("value") for m in part.findall("metadata")}.get("name")
            names[obj.get("id")] = [meta.get("name"), part_name, meta.get("extruder")]
        out["names"] = names
        out["part_ids"] = part_ids
        plates = []
        for plate in settings.findall("plate"):
            meta = {m.get("key"): m.get("value") for m in plate.findall("metadata")}
            ids = []
            for inst in plate.findall("model_instance"):
                imeta = {m.get("key"): m.get("value") for m in inst.findall("metadata")}
                ids.append(imeta.get("object_id"))
            plates.append([meta.get("plater_id"), ids])
        out["plates"] = plates

        project = json.loads(z.read("Metadata/project_settings.config").decode("utf-8"))
        out["filament_colour"] = project.get("filament_colour")
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])

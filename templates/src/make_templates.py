#!/usr/bin/env python3
"""Builds the two slicer template projects, template_orca.3mf and template_bambu.3mf.

Usage: make_templates.py [--out DIR]     (default: the templates/ folder above this script)

Standard library only; the output depends on nothing but the sources beside this
script, so running it again gives the same entries (fixed time stamps, fixed
entry order, deflate at level 9).

Shape of each template: the model of a project, which the 3MF writer copies
as often as a project needs.
  * one plate, numbered 1, on a 256 mm bed;
  * one prepared object on it, at the bed's centre, with one part, one build
    item and one plate instance: the model of every part's object and of its
    settings entries;
  * the prepared part is a small cube in a model part file of its own,
    3D/Objects/object_1.model (mesh object 1; the object is 2: ids come from
    one counter as the slicers write them);
  * 9 filaments in the project settings, all alike but for their colour: the
    writer keeps as many as a project has colours. Their count is one that no
    other list in the settings has, so the writer tells the filament lists by
    their length.
"""

import argparse
import json
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

PLATES = 1
FILAMENTS = 9
BED = 256                                # bed width and depth, mm
CUBE = 8.0                               # edge of the placeholder cube, mm

# The variants: output file, Application metadata, project settings source.
VARIANTS = [
    ("template_orca.3mf", "BambuStudio-01.10.01.50", "project_settings_orca.json"),
    ("template_bambu.3mf", "BambuStudio-01.10.01.50", "project_settings_bambu.json"),
]

NS_CORE = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02"
NS_PROD = "http://schemas.microsoft.com/3dmanufacturing/production/2015/06"
NS_BAMBU = "http://schemas.bambulab.com/package/2021"
NS_RELS = "http://schemas.openxmlformats.org/package/2006/relationships"
NS_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types"
REL_3DMODEL = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"

MODEL_START = (
    f'<model unit="millimeter" xml:lang="en-US" xmlns="{NS_CORE}" xmlns:BambuStudio="{NS_BAMBU}" '
    f'xmlns:p="{NS_PROD}" requiredextensions="p">'
)
XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>'


def num(x):
    """Shortest text of a coordinate ("23", "330.2", "-279.2")."""
    x = round(x, 4)
    if x == int(x):
        return str(int(x))
    return repr(x)


def slots():
    """(number from 1, plate, mesh id, object id, x, y) of the prepared object."""
    return [(1, 1, 1, 2, BED / 2, BED / 2)]


def slot_name(plate, k):
    return "part"


def uuid(n, tail):
    return f"{n:08x}-{tail}"


def cube_model(mesh_id):
    h = CUBE / 2
    v = [(-h, -h, 0), (h, -h, 0), (h, h, 0), (-h, h, 0), (-h, -h, CUBE), (h, -h, CUBE), (h, h, CUBE), (-h, h, CUBE)]
    # Outward-facing triangles (counter-clockwise seen from outside).
    t = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
         (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7)]
    lines = [XML_DECL, MODEL_START,
             ' <metadata name="BambuStudio:3mfVersion">1</metadata>',
             " <resources>",
             f'  <object id="{mesh_id}" p:UUID="{uuid(mesh_id, "81cb-4c03-9d28-80fed5dfa1dc")}" type="model">',
             "   <mesh>", "    <vertices>"]
    lines += [f'     <vertex x="{num(x)}" y="{num(y)}" z="{num(z)}"/>' for x, y, z in v]
    lines += ["    </vertices>", "    <triangles>"]
    lines += [f'     <triangle v1="{a}" v2="{b}" v3="{c}"/>' for a, b, c in t]
    lines += ["    </triangles>", "   </mesh>", "  </object>", " </resources>", " <build/>", "</model>", ""]
    return "\n".join(lines)


def main_model(application):
    lines = [XML_DECL, MODEL_START,
             f' <metadata name="Application">{application}</metadata>',
             ' <metadata name="BambuStudio:3mfVersion">1</metadata>',
             ' <metadata name="Title">Tessaloom template</metadata>',
             " <resources>"]
    for i, plate, mesh_id, obj_id, x, y in slots():
        lines += [
            f'  <object id="{obj_id}" p:UUID="{uuid(obj_id, "61cb-4c03-9d28-80fed5dfa1dc")}" type="model">',
            "   <components>",
            f'    <component p:path="/3D/Objects/object_{mesh_id}.model" objectid="{mesh_id}" '
            f'p:UUID="{uuid(i << 16, "b206-40ff-9872-83e8017abed1")}" transform="1 0 0 0 1 0 0 0 1 0 0 0"/>',
            "   </components>",
            "  </object>",
        ]
    lines += [" </resources>", ' <build p:UUID="2c7c17d8-22b5-4d84-8835-1976022ea369">']
    for i, plate, mesh_id, obj_id, x, y in slots():
        lines.append(
            f'  <item objectid="{obj_id}" p:UUID="{uuid(obj_id, "b1ec-4553-aec9-835e5b724bb4")}" '
            f'transform="1 0 0 0 1 0 0 0 1 {num(x)} {num(y)} 0" printable="1"/>')
    lines += [" </build>", "</model>", ""]
    return "\n".join(lines)


def model_settings():
    lines = [XML_DECL, "<config>"]
    for i, plate, mesh_id, obj_id, x, y in slots():
        name = slot_name(plate, i)
        lines += [
            f'  <object id="{obj_id}">',
            f'    <metadata key="name" value="{name}"/>',
            '    <metadata key="extruder" value="1"/>',
            f'    <part id="{mesh_id}" subtype="normal_part">',
            f'      <metadata key="name" value="{name}"/>',
            '      <metadata key="matrix" value="1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"/>',
            "    </part>",
            "  </object>",
        ]
    for plate in range(1, PLATES + 1):
        lines += ["  <plate>",
                  f'    <metadata key="plater_id" value="{plate}"/>',
                  '    <metadata key="plater_name" value=""/>',
                  '    <metadata key="locked" value="false"/>']
        for i, p, mesh_id, obj_id, x, y in slots():
            if p != plate:
                continue
            lines += ["    <model_instance>",
                      f'      <metadata key="object_id" value="{obj_id}"/>',
                      '      <metadata key="instance_id" value="0"/>',
                      f'      <metadata key="identify_id" value="{1000 + i}"/>',
                      "    </model_instance>"]
        lines.append("  </plate>")
    lines += ["</config>", ""]
    return "\n".join(lines)


def project_settings(source):
    with open(os.path.join(HERE, source), encoding="utf-8") as f:
        src = json.load(f)
    presets = src.pop("$presets")
    flush = src.pop("$flush_volume")
    per_filament = src.pop("$per_filament")
    per_plate = src.pop("$per_plate")
    src.pop("_comment", None)
    out = dict(src)

    def spread(value, n):
        if isinstance(value, list):
            if len(value) != n:
                sys.exit(f"{source}: expected {n} values, got {len(value)}")
            return list(value)
        return [value] * n

    for key, value in per_filament.items():
        out[key] = spread(value, FILAMENTS)
    for key, value in per_plate.items():
        out[key] = spread(value, PLATES)
    out["print_settings_id"] = presets["print_settings_id"]
    out["printer_settings_id"] = presets["printer_settings_id"]
    out["filament_settings_id"] = [presets["filament_settings_id"]] * FILAMENTS
    # Process, filaments, printer: all system presets, nothing changed.
    out["inherits_group"] = [""] * (FILAMENTS + 2)
    out["different_settings_to_system"] = [""] * (FILAMENTS + 2)
    out["flush_volumes_matrix"] = ["0" if r == c else flush for r in range(FILAMENTS) for c in range(FILAMENTS)]
    out["flush_volumes_vector"] = ["140"] * (2 * FILAMENTS)
    # The writer tells the filament lists by their length.
    others = [k for k, v in out.items() if isinstance(v, list) and len(v) == FILAMENTS and k not in per_filament
              and k != "filament_settings_id"]
    if others:
        sys.exit(f"{source}: lists as long as the filament lists: {others}")
    return json.dumps(out, indent=4, sort_keys=True, ensure_ascii=False) + "\n"


def relationships(targets):
    lines = [XML_DECL, f'<Relationships xmlns="{NS_RELS}">']
    lines += [f' <Relationship Target="{t}" Id="rel-{n}" Type="{REL_3DMODEL}"/>' for n, t in targets]
    lines += ["</Relationships>", ""]
    return "\n".join(lines)


CONTENT_TYPES = "\n".join([
    XML_DECL,
    f'<Types xmlns="{NS_TYPES}">',
    ' <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
    ' <Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/>',
    ' <Default Extension="png" ContentType="image/png"/>',
    ' <Default Extension="gcode" ContentType="text/x.gcode"/>',
    "</Types>",
    "",
])


def entries(application, settings_source):
    out = [
        ("[Content_Types].xml", CONTENT_TYPES),
        ("_rels/.rels", relationships([(1, "/3D/3dmodel.model")])),
        ("3D/3dmodel.model", main_model(application)),
        ("3D/_rels/3dmodel.model.rels",
         relationships([(m, f"/3D/Objects/object_{m}.model") for _, _, m, _, _, _ in slots()])),
    ]
    out += [(f"3D/Objects/object_{m}.model", cube_model(m)) for _, _, m, _, _, _ in slots()]
    out += [
        ("Metadata/model_settings.config", model_settings()),
        ("Metadata/project_settings.config", project_settings(settings_source)),
    ]
    return out


def write_package(path, items):
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, text in items:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = 0o644 << 16
            z.writestr(info, text.encode("utf-8"), compresslevel=9)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.dirname(HERE), help="folder to write the templates into")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for filename, application, settings in VARIANTS:
        write_package(os.path.join(args.out, filename), entries(application, settings))


if __name__ == "__main__":
    main()

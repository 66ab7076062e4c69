#!/usr/bin/env python3
"""Writes the seeds that are easier to build than to type: the HTTP answers
(CRLF line ends, a binary STL body), the plate renderer's inputs (the byte
layout that fuzz/fuzz_plate_render.cpp reads) and the .io archives whose ZIP
headers lie about their sizes. Run from anywhere; the files are committed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(data)


# --- HTTP answers (fuzz_http) -------------------------------------------------


def box_stl():
    """A binary STL of a 10 mm cube: 12 triangles, 684 bytes (over the 500-byte minimum)."""
    c = [(x, y, z) for z in (0, 10) for y in (0, 10) for x in (0, 10)]
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (1, 3, 7, 5), (3, 2, 6, 7), (2, 0, 4, 6)]
    tris = []
    for a, b, d, e in faces:
        tris += [(c[a], c[b], c[d]), (c[a], c[d], c[e])]
    out = b"box".ljust(80, b"\0") + struct.pack("<I", len(tris))
    for t in tris:
        out += struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *v) for v in t) + b"\0\0"
    return out


def answer(status, headers, body=b""):
    head = status + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + body


def chunked(body, sizes):
    out, at = b"", 0
    for n in sizes:
        out += b"%x\r\n" % n + body[at:at + n] + b"\r\n"
        at += n
    return out + b"0\r\n\r\n"


def http_seeds():
    stl = box_stl()
    length = "Content-Length: %d" % len(stl)
    seeds = {
        "ok.http": answer("HTTP/1.1 200 OK", ["Content-Type: model/stl", length], stl),
        "chunked.http": answer("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], chunked(stl, [100, 500, 84])),
        "until_close.http": answer("HTTP/1.0 200 OK", ["Connection: close"], stl),
        "not_found.http": answer("HTTP/1.1 404 Not Found", ["Content-Length: 9"], b"not found"),
        "busy.http": answer("HTTP/1.1 503 Service Unavailable", ["Retry-After: 1", "Content-Length: 0"]),
        "too_small.http": answer("HTTP/1.1 200 OK", ["Content-Length: 5"], b"solid"),
        "short_body.http": answer("HTTP/1.1 200 OK", ["Content-Length: 5000"], stl),
        "long_body.http": answer("HTTP/1.1 200 OK", ["Content-Length: 600"], stl),
        "bad_chunk.http": answer("HTTP/1.1 200 OK", ["Transfer-Encoding: chunked"], b"zz\r\nsolid\r\n0\r\n\r\n"),
        "two_lengths.http": answer("HTTP/1.1 200 OK", [length, "Content-Length: 12"], stl),
        "continue.http": answer("HTTP/1.1 100 Continue", []) + answer("HTTP/1.1 200 OK", [length], stl),
        "redirect_here.http": answer("HTTP/1.1 302 Found",
                                     ["Location: https://127.0.0.1:{port}/api/parts/3001.stl", "Content-Length: 0",
                                      "Connection: close"]),
        "redirect_relative.http": answer("HTTP/1.1 301 Moved Permanently",
                                         ["Location: /api/parts/3001b.stl", "Content-Length: 0"]),
        "redirect_away.http": answer("HTTP/1.1 307 Temporary Redirect",
                                     ["Location: https://parts.example/api/parts/3001.stl", "Content-Length: 0"]),
        "redirect_plain.http": answer("HTTP/1.1 302 Found",
                                      ["Location: http://127.0.0.1:{port}/api/parts/3001.stl", "Content-Length: 0"]),
        "stall_in_body.http": answer("HTTP/1.1 200 OK", [length], stl[:300]) + b"{stall}" + stl[300:],
        "stall_before.http": b"{stall}" + answer("HTTP/1.1 200 OK", [length], stl),
        "no_reason.http": answer("HTTP/1.1 200", [length], stl),
        "not_http.http": b"SSH-2.0-OpenSSH_9.2\r\n",
    }
    for name, data in seeds.items():
        write("http", name, data)


# --- Plate renderer inputs (fuzz_plate_render) -------------------------------

SPECIAL = {"nan": 0, "inf": 1, "-inf": 2, "1e300": 3, "-1e300": 4, "0": 5, "-0": 6, "denorm": 7, "max": 8,
           "lowest": 9, "1e-300": 10, "256": 11, "5000": 12, "5000+": 13, "1": 14, "3e38": 15}


def num(v):
    if isinstance(v, str):
        return bytes([SPECIAL[v]])
    if v * 8 == int(v * 8) and -4096 <= v < 4096:
        return bytes([100]) + struct.pack("<h", int(v * 8))
    return bytes([255]) + struct.pack(">d", v)


def points(ps):
    return bytes([len(ps)]) + b"".join(num(x) + num(y) for x, y in ps)


def vertex(v):
    return b"".join(num(c) for c in v)


def triangles_part(tris, x, y, rotated=False, shift=(0, 0, 0), colour=(200, 30, 30)):
    out = bytes([1 | (2 if rotated else 0), len(tris)])
    for t in tris:
        out += b"".join(vertex(v) for v in t)
    return out + num(x) + num(y) + vertex(shift) + bytes(colour)


def indexed_part(vertices, faces, x, y, rotated=False, shift=(0, 0, 0), colour=(30, 30, 200)):
    out = bytes([2 if rotated else 0, len(vertices)]) + b"".join(vertex(v) for v in vertices)
    out += bytes([len(faces)]) + b"".join(bytes(f) for f in faces)
    return out + num(x) + num(y) + vertex(shift) + bytes(colour)


def box(x0, y0, z0, x1, y1, z1):
    c = [(x, y, z) for z in (z0, z1) for y in (y0, y1) for x in (x0, x1)]
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (1, 3, 7, 5), (3, 2, 6, 7), (2, 0, 4, 6)]
    tris = []
    for a, b, d, e in faces:
        tris += [(c[a], c[b], c[d]), (c[a], c[d], c[e])]
    return tris


def plate(size_byte, supersample_byte, slant, printable, excluded, parts, small=8):
    out = bytes([size_byte, supersample_byte, 1 if slant else 0]) + points(printable)
    out += bytes([len(excluded)]) + b"".join(points(a) for a in excluded)
    return out + bytes([len(parts)]) + b"".join(parts) + bytes([small])


def plate_seeds():
    square = [(0, 0), (256, 0), (256, 256), (0, 256)]
    x1_corner = [[(0, 0), (18, 0), (18, 28), (0, 28)]]
    tetra = [(0, 0, 0), (10, 0, 0), (0, 10, 0), (0, 0, 10)]
    tetra_faces = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]
    brick = box(-7.875, -15.875, 0, 7.875, 15.875, 9.625)
    # size byte 66 -> 64 px, supersample byte 3 -> 2x2
    seeds = {
        "bed_and_parts.bin": plate(66, 3, True, square, x1_corner, [
            triangles_part(brick, 100, 100),
            indexed_part(tetra, tetra_faces, 200, 50, rotated=True),
        ]),
        "top_down_3x3.bin": plate(50, 4, False, square, [], [triangles_part(brick, 128, 128, rotated=True)]),
        "default_bed.bin": plate(99, 3, True, [], [], [triangles_part(brick, 128, 128)]),
        "nan_corner.bin": plate(66, 3, True, [(0, 0), ("nan", 0), (256, 256)], [], []),
        "infinite_excluded.bin": plate(66, 3, True, square, [[(0, 0), ("inf", "-inf")]], []),
        "huge_bed.bin": plate(66, 3, True, [(0, 0), ("1e300", 0), ("1e300", "1e300")], [], []),
        "flat_bed.bin": plate(66, 3, True, [(0, 0), (100, 0), (200, 0)], [], []),
        "zero_size.bin": plate(2, 3, True, square, [], []),
        "far_parts.bin": plate(66, 3, True, square, [], [
            triangles_part([((0, 0, 0), ("1e300", 0, 0), (0, "inf", 0))], 10, 10),
            indexed_part([(0, 0, 0), ("nan", 1, 1), (1, "-1e300", 1)], [(0, 1, 2)], "1e300", "-inf"),
            triangles_part(brick, 128, 128, shift=("3e38", 0, "-1e300")),
        ]),
        "no_area_faces.bin": plate(66, 2, True, square, [], [
            triangles_part([((1, 1, 1), (1, 1, 1), (1, 1, 1)), ((0, 0, 0), (5, 5, 5), (10, 10, 10))], 50, 50),
            indexed_part(tetra, [(0, 0, 0), (1, 1, 2)], 60, 60),
        ]),
    }
    for name, data in seeds.items():
        write("plate_render", name, data)


# --- .io archives whose headers lie (fuzz_moc_io) ----------------------------


def zip_one(name, data, claimed_size, crc=None):
    """A ZIP archive of one deflated entry whose headers give `claimed_size`."""
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = comp.compress(data) + comp.flush()
    crc = zlib.crc32(data) if crc is None else crc
    fname = name.encode()
    local = struct.pack("<4s5H3I2H", b"PK\x03\x04", 20, 0, 8, 0, 0, crc, len(packed), claimed_size,
                        len(fname), 0) + fname
    central = struct.pack("<4s6H3I5H2I", b"PK\x01\x02", 20, 20, 0, 8, 0, 0, crc, len(packed), claimed_size,
                          len(fname), 0, 0, 0, 0, 0, 0) + fname
    end = struct.pack("<4s4H2IH", b"PK\x05\x06", 0, 0, 1, 1, len(central), len(local) + len(packed), 0)
    return local + packed + central + end


def io_seeds():
    model = b"0 FILE main.ldr\n1 4 0 0 0 1 0 0 0 1 0 0 0 1 3001.dat\n1 15 20 0 0 1 0 0 0 1 0 0 0 1 3003.dat\n"
    # The header claims 300 MiB: past the 256 MiB that the reader unpacks.
    write("io", "claims_300mib.io", zip_one("model.ldr", model, 300 << 20))
    # 200 MiB claimed (within the model limit) by a 300-byte archive: more than it can hold.
    write("io", "claims_past_budget.io", zip_one("model.ldr", model, 200 << 20))
    # 8 MiB of model lines behind a header that claims 100 bytes (the archive
    # is about 16 KB): the inflated text runs past the claim.
    line = b"1 4 0 0 0 1 0 0 0 1 0 0 0 1 3001.dat\n"
    big = line * ((8 << 20) // len(line))
    write("io", "inflates_past_header.io", zip_one("model.ldr", big, 100))
    # Part of the same text, its size told truly: read to the end at several
    # hundred times the archive's size (the budget is 1032 times).
    dense = big[: 1 << 20]
    write("io", "dense.io", zip_one("model.ldr", dense, len(dense)))


if __name__ == "__main__":
    http_seeds()
    plate_seeds()
    io_seeds()

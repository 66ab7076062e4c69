#!/usr/bin/env bash
# A whole tessaloom-cli run on large parts: a MOC of 40 copies of one part of
# 500,000 triangles (a finely meshed or scanned part, 25 MB of binary STL),
# written as an Orca 3MF project. Prints the run's wall time, CPU time and
# peak resident memory, as /usr/bin/time measures them for the process.
#
#   bash bench/large_parts_run.sh [BUILD_DIR] [COPIES]     (default: build, 40)
#
# The memory the run may take is the 3MF writer's bound: the template, and per
# thread the largest part's mesh, its model text and its deflated text.
set -euo pipefail

build=${1:-build}
copies=${2:-40}
cli=$(cd "$build" && pwd)/cli/tessaloom-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/library" "$work/out"
python3 - "$work/library/9999.stl" <<'EOF'
import math, struct, sys
n = 500  # 500 x 500 quads: 500,000 triangles over 17.3 x 21.1 mm
sx, sy = 0.173 * 100 / n, 0.211 * 100 / n
z = lambda i, j: 2 + math.sin(i * 0.05) * math.cos(j * 0.07)
with open(sys.argv[1], "wb") as f:
    f.write(b"\0" * 80 + struct.pack("<I", 2 * n * n))
    for i in range(n):
        for j in range(n):
            a = (i * sx, j * sy, z(i, j)); b = ((i + 1) * sx, j * sy, z(i + 1, j))
            c = ((i + 1) * sx, (j + 1) * sy, z(i + 1, j + 1)); d = (i * sx, (j + 1) * sy, z(i, j + 1))
            f.write(struct.pack("<12fH", 0, 0, 1, *a, *b, *c, 0))
            f.write(struct.pack("<12fH", 0, 0, 1, *a, *c, *d, 0))
EOF
printf 'Part,Color,Quantity\n9999,4,%s\n' "$copies" > "$work/moc.csv"

/usr/bin/time -f '%e %U %S %M' -o "$work/time" \
  "$cli" --moc "$work/moc.csv" --library "$work/library" --output "$work/out" --output-mode orca >/dev/null
read -r wall user sys peak_kb < "$work/time"
printf 'large parts run: %s copies of 500,000 triangles, orca, %s threads\n' "$copies" "$(nproc)"
printf '  wall %s s, CPU %.2f s, peak %d MB\n' "$wall" "$(echo "$user + $sys" | bc -l)" "$((peak_kb / 1024))"

#!/usr/bin/env bash
# Closed meshes from the LDraw source, measured: runs bench_ldraw_library (the
# corpus parts and 2,000 random parts, before and after the repair, by the
# program's own check) with every STL written out, then asks admesh of each
# STL whether it has to add facets to close it, and PrusaSlicer (when
# installed) for its --info on five common parts.
#
#   bench/ldraw_closed.sh [BUILD_DIR]    (default build)
#   TESSALOOM_LDRAW_DIR   the unpacked complete library (default /tmp/ldraw-complete)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
BENCH="$BUILD_DIR/bench/bench_ldraw_library"
[ -x "$BENCH" ] || { echo "build $BENCH first" >&2; exit 1; }
command -v admesh >/dev/null || { echo "admesh is not installed (apt-get install admesh)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
TESSALOOM_STL_OUT="$out" "$BENCH" 2>"$out/stderr.txt" | tee "$out/bench.txt"
grep "not closed" "$out/stderr.txt" || true

# admesh reads each file and says how many facets it added to close it.
for set in corpus random; do
  for kind in open closed; do
    total=0 none_added=0
    for f in "$out/$set"/*.stl; do
      case "$f" in *.open.stl) [ "$kind" = open ] || continue ;; *) [ "$kind" = closed ] || continue ;; esac
      total=$((total + 1))
      added=$(admesh "$f" 2>/dev/null | sed -n 's/^Facets added *: *\([0-9]*\).*/\1/p')
      if [ "$added" = 0 ]; then none_added=$((none_added + 1)); fi
    done
    awk -v s="$set" -v k="$kind" -v n="$none_added" -v t="$total" \
      'BEGIN { printf "admesh %s %s: %d of %d need no added facet (%.1f%%)\n", s, k, n, t, t ? 100 * n / t : 0 }'
  done
done

if command -v prusa-slicer >/dev/null; then
  for part in 3001 3024 3069b 3062b 3040b; do
    for kind in open.stl stl; do
      f=$(ls "$out"/*/"$part.$kind" 2>/dev/null | head -1)
      [ -n "$f" ] || continue
      echo "== PrusaSlicer --info $part.$kind"
      prusa-slicer --info "$f" 2>/dev/null | grep -E "manifold|open_edges|number_of_parts|volume|number_of_facets"
    done
  done
fi

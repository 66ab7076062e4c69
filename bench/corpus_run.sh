#!/usr/bin/env bash
# Whole tessaloom-cli runs on the corpus STLs against PrusaSlicer's 3MF export.
#
#   bash bench/corpus_run.sh [BUILD_DIR] [ROUNDS]       (default: build, 5)
#
# The library is the thirteen STLs of the shared corpus (eleven binary, two
# ASCII, the latter under made-up part numbers 99001 and 99002); a CSV parts
# list takes 360 pieces of them in eight colours, 55 of them ASCII.
#
# 1. The 360-part Orca run (copies, Excel, 3MF with plate pictures) and
#    `prusa-slicer --merge --export-3mf` of the same 360 STL copies, in
#    interleaved rounds so that both see the same machine. Prints the CPU
#    (user + system) and wall time of each round, the least of each, their
#    ratio, and the sizes of the two 3MF files.
# 2. The same list at ten times the quantities (3,600 pieces, several 3MF
#    files): wall, CPU and peak resident memory.
#
# PrusaSlicer is skipped when it is not installed. TESSALOOM_CORPUS_DIR
# overrides the corpus folder (default ../shared/corpus beside the repository).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
rounds=${2:-5}
cli=$(cd "$build" && pwd)/cli/tessaloom-cli
corpus=${TESSALOOM_CORPUS_DIR:-$here/../shared/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/library"
for f in "$corpus"/stl/[0-9]*.stl; do cp "$f" "$work/library/"; done
cp "$corpus/stl/LEGO.stl" "$work/library/99001_LEGO.stl"
cp "$corpus/stl/lego 5x1x1.stl" "$work/library/99002_lego_5x1x1.stl"

# part, LDraw colour, quantity: 305 binary pieces and 55 ASCII ones.
lines=(3001,4,30 3003,4,30 3005,15,40 3020,72,25 3023,0,40 3024,0,40 3034,71,15 3068,14,20 3069,14,25
       3070,15,30 3710,2,10 99001,1,30 99002,71,25)
moc() {  # moc FILE FACTOR
  printf 'Part,Color,Quantity\n' > "$1"
  for l in "${lines[@]}"; do
    IFS=, read -r part colour qty <<< "$l"
    printf '%s,%s,%s\n' "$part" "$colour" "$((qty * $2))" >> "$1"
  done
}
moc "$work/moc360.csv" 1
moc "$work/moc3600.csv" 10

# timed NAME COMMAND...: runs it under /usr/bin/time; sets wall, cpu, peak_mb.
timed() {
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > "$work/last.log" 2>&1 || {
    echo "failed: $*" >&2
    cat "$work/last.log" >&2
    exit 1
  }
  local user sys kb
  read -r wall user sys kb < "$work/time"
  cpu=$(echo "$user + $sys" | bc -l)
  peak_mb=$((kb / 1024))
}

run_tessaloom() {  # run_tessaloom MOC OUT
  rm -rf "$2"
  mkdir -p "$2"
  timed "$cli" --moc "$1" --library "$work/library" --output "$2" --output-mode orca
}

# One run first: its copies are the files PrusaSlicer gets.
run_tessaloom "$work/moc360.csv" "$work/out"
mkdir -p "$work/copies"
n=0
while IFS= read -r -d '' f; do
  n=$((n + 1))
  cp "$f" "$work/copies/$(printf '%03d' "$n")_$(basename "$f")"
done < <(find "$work/out" -name '*.stl' -print0 | sort -z)
echo "corpus run: $n pieces (55 ASCII), orca, $(nproc) threads, $rounds rounds"

prusa=$(command -v prusa-slicer || true)
min() { printf '%s\n' "$@" | sort -g | head -1; }
t_cpu=() t_wall=() p_cpu=() p_wall=()
for ((r = 1; r <= rounds; r++)); do
  run_tessaloom "$work/moc360.csv" "$work/out"
  t_cpu+=("$cpu") t_wall+=("$wall")
  line=$(printf '  round %d: tessaloom CPU %.2f s, wall %.2f s' "$r" "$cpu" "$wall")
  if [ -n "$prusa" ]; then
    rm -f "$work/prusa.3mf"
    mapfile -t files < <(ls "$work/copies"/*.stl)
    timed "$prusa" --loglevel 1 --datadir "$work/prusa-data" --merge --export-3mf -o "$work/prusa.3mf" "${files[@]}"
    p_cpu+=("$cpu") p_wall+=("$wall")
    line+=$(printf ';  PrusaSlicer CPU %.2f s, wall %.2f s' "$cpu" "$wall")
  fi
  echo "$line"
done
tc=$(min "${t_cpu[@]}") tw=$(min "${t_wall[@]}")
ours=$(find "$work/out" -name '*.3mf')
ours_bytes=$(stat -c %s "$ours")
printf 'tessaloom 360 parts:  CPU %.2f s, wall %.2f s (least of %d), 3MF %d bytes\n' "$tc" "$tw" "$rounds" "$ours_bytes"
if [ -n "$prusa" ]; then
  pc=$(min "${p_cpu[@]}") pw=$(min "${p_wall[@]}")
  prusa_bytes=$(stat -c %s "$work/prusa.3mf")
  printf 'PrusaSlicer export:   CPU %.2f s, wall %.2f s (least of %d), 3MF %d bytes\n' "$pc" "$pw" "$rounds" \
    "$prusa_bytes"
  printf 'ratio PrusaSlicer / tessaloom: CPU %.2f, wall %.2f, 3MF size %.3f (ours / theirs)\n' \
    "$(echo "$pc / $tc" | bc -l)" "$(echo "$pw / $tw" | bc -l)" "$(echo "$ours_bytes / $prusa_bytes" | bc -l)"
else
  echo "PrusaSlicer: not installed, skipped"
fi

run_tessaloom "$work/moc3600.csv" "$work/out3600"
files=$(find "$work/out3600" -name '*.3mf' | wc -l)
bytes=$(find "$work/out3600" -name '*.3mf' -printf '%s\n' | paste -sd+ | bc)
printf 'tessaloom 3,600 parts: wall %.2f s, CPU %.2f s, peak %d MB, %d 3MF files of %d bytes\n' "$wall" "$cpu" \
  "$peak_mb" "$files" "$bytes"

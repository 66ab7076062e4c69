#!/usr/bin/env bash
# Builds the .deb once, unpacks it into a temporary root, validates what it
# installs, and runs both programs from that root with the source and build
# trees hidden, so they can only have found their resources beside themselves.
# Usage: package_test.sh <source dir> <build dir> <version> <app id>
set -euo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
version=$3
app_id=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
# Outside the build tree, which is hidden below.
work=$(mktemp -d /tmp/tessaloom-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

# --- the package -------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
deb=$work/out/tessaloom_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack wrote: $(ls "$work/out")"

control=$(dpkg-deb -f "$deb")
for want in "Package: tessaloom" "Version: $version" "Section: graphics" "Homepage: https://" \
  "Depends: .*libqt6widgets6" "Depends: .*libcurl4" "Depends: .*qt6-qpa-plugins" "Description: ."; do
  grep -Eq "^$want" <<<"$control" || fail "control lacks \"$want\":"$'\n'"$control"
done

dpkg-deb -x "$deb" "$work/unpacked"
# A copy that was moved after unpacking must work as well as one in place.
mkdir -p "$work/elsewhere"
mv "$work/unpacked" "$work/elsewhere/root"
root=$work/elsewhere/root
for f in usr/bin/tessaloom usr/bin/tessaloom-cli \
  usr/share/tessaloom/templates/template_orca.3mf usr/share/tessaloom/templates/template_bambu.3mf \
  usr/share/tessaloom/ldraw/LDConfig.ldr usr/share/tessaloom/certs/ca-certificates.crt \
  usr/share/tessaloom/examples/castle.ldr "usr/share/applications/$app_id.desktop" \
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg" "usr/share/metainfo/$app_id.metainfo.xml" \
  usr/share/man/man1/tessaloom-cli.1.gz usr/share/man/man1/tessaloom.1.gz \
  usr/share/doc/tessaloom/copyright usr/share/doc/tessaloom/changelog.gz; do
  [ -f "$root/$f" ] || fail "the package lacks $f"
done
for program in tessaloom tessaloom-cli; do
  ! grep -qF "$src" "$root/usr/bin/$program" || fail "$program holds the path of the source tree"
  ! grep -qF "$build" "$root/usr/bin/$program" || fail "$program holds the path of the build tree"
done

# --- the validators ----------------------------------------------------------
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli validate"
# lintian: errors fail the test; warnings are printed for the record.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
! grep -q '^E: ' "$work/lintian.log" || fail "lintian reports errors"

# The manual page of tessaloom-cli carries its current options.
# (blanks squeezed: man justifies the lines)
man_text=$(MANPATH=$root/usr/share/man MANWIDTH=200 man tessaloom-cli 2>&1 | tr -s ' ') ||
  fail "man tessaloom-cli: $man_text"
for want in "tessaloom-cli - build STL set folders" "--output-mode" "--on-conflict" "Exit status: 0 done"; do
  grep -qF -- "$want" <<<"$man_text" || fail "man tessaloom-cli lacks \"$want\""
done

# --- the programs, run from the unpacked root ----------------------------------
# A private mount namespace in which empty folders lie over the source and
# build trees: nothing of them can be read, whatever a program looks for.
# (The build tree first: it usually lies inside the source tree.)
hidden() {
  unshare --mount -- sh -c 'mount -t tmpfs none "$1" && mount -t tmpfs none "$2" && shift 2 && exec "$@"' \
    hide "$build" "$src" env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$@"
}
hidden true || fail "cannot hide the source and build trees (unshare --mount needs root)"
mkdir -p "$work/home" "$work/cwd"
examples=$root/usr/share/tessaloom/examples
(cd "$work/cwd" && hidden "$root/usr/bin/tessaloom-cli" --moc "$examples/castle.ldr" \
  --library "$examples/library" --output out --output-mode orca --on-conflict overwrite) \
  >"$work/cli.log" 2>&1 || { cat "$work/cli.log"; fail "the unpacked tessaloom-cli failed"; }
set_dir=$work/cwd/out/moc_castle
# Colour names from the shipped LDConfig.ldr, the project from the shipped template.
for f in missing_parts.txt Light_Bluish_Grey/3001_brick_2x4_1.stl Dark_Bluish_Grey/3020_plate_2x4_1.stl \
  parts_colored_orca.3mf; do
  [ -f "$set_dir/$f" ] || { cat "$work/cli.log"; fail "the set folder lacks $f"; }
done
ls "$set_dir"/parts_list_*.xlsx >/dev/null || fail "the set folder lacks the Excel parts list"
entries=$(python3 -m zipfile -l "$set_dir/parts_colored_orca.3mf")
grep -q "^Metadata/project_settings.config " <<<"$entries" || fail "the Orca project lacks its settings: $entries"

# The window: under Xvfb, started from the unpacked root, it must carry the
# app id as its class and the installed icon.
window_check='
  "$1" >"$2/app.log" 2>&1 &
  app=$!
  wid=
  for _ in $(seq 150); do
    wid=$(xwininfo -root -tree | awk "/\"Tessaloom Desktop\": \(\"tessaloom\"/ {print \$1; exit}")
    [ -n "$wid" ] && break
    sleep 0.2
  done
  [ -n "$wid" ] && sleep 1 && xprop -len 64 -id "$wid" WM_CLASS _NET_WM_ICON >"$2/xprop.txt"
  kill $app
  [ -n "$wid" ]'
hidden env QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" \
  bash -c "$window_check" check "$root/usr/bin/tessaloom" "$work" || {
  cat "$work/app.log"
  fail "the unpacked tessaloom showed no window"
}
grep -q '^_NET_WM_ICON(CARDINAL) = ' "$work/xprop.txt" || fail "the window has no icon: $(cat "$work/xprop.txt")"
echo "ok"

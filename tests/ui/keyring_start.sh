#!/bin/sh
# Starts the desktop program on a display, in a session bus on which
# gnome-keyring would be started on demand but is not running, with no keyring
# made yet (a first start). Within 3 s no window but the program's may appear
# (no "Choose password for new keyring"), and the credential store's service
# must not have been started.
# Usage: keyring_start.sh <program> <scratch folder>; under xvfb-run and dbus-run-session.
set -u
app=$1
scratch=$2

rm -rf "$scratch"
mkdir -p "$scratch/home"
HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_DATA_HOME=$scratch/home/.local/share \
  XDG_STATE_HOME=$scratch/home/.local/state QT_QPA_PLATFORM=xcb "$app" >"$scratch/out.txt" 2>&1 &
pid=$!
sleep 3
tree=$(xwininfo -root -tree)
store=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets)
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

fail=0
echo "$tree" | grep -q '"Tessaloom Desktop"' || { echo "the program's window is missing"; fail=1; }
# Top-level windows other than the program's own and Qt's helpers (a prompt's
# window may have no name, only its class).
foreign=$(echo "$tree" | grep -E '^     0x[0-9a-f]+ ' | grep -v -e '"Tessaloom Desktop"' -e '"Qt ' || true)
[ -z "$foreign" ] || { echo "foreign windows appeared:"; echo "$foreign"; fail=1; }
case $store in
  *"boolean false"*) ;;
  *) echo "the credential store was started: $store"; fail=1 ;;
esac
[ $fail = 0 ] || { echo "--- xwininfo:"; echo "$tree"; exit 1; }
rm -rf "$scratch"
echo "ok"

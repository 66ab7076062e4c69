#!/bin/sh
# Starts the desktop program for a few seconds in a fresh home folder: its
# log file (in the XDG state folder) is emptied and gets lines in the
# program's format; a log that an older version left in ~/Library/Logs is
# moved beside it and its empty folders go; a home in which the log folder
# cannot be made does not stop the program.
# Usage: app_start.sh <tessaloom program> <scratch folder>
set -u
app=$1
scratch=$2

run_for_a_while() {  # $1 = home folder; gives timeout's exit code
  env -u XDG_STATE_HOME HOME="$1" XDG_CONFIG_HOME="$1/.config" QT_QPA_PLATFORM=offscreen \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$1/no-bus" timeout 4 "$app" >/dev/null 2>&1
  echo $?
}

rm -rf "$scratch"
logdir=$scratch/home/.local/state/tessaloom
mkdir -p "$logdir" "$scratch/home/Library/Logs/Tessaloom"
echo "a line from the last start" >"$logdir/app.log"
echo "a line of an older version" >"$scratch/home/Library/Logs/Tessaloom/app.log"
rc=$(run_for_a_while "$scratch/home")
[ "$rc" = 124 ] || { echo "the program ended by itself (exit $rc)"; exit 1; }
if grep -q 'last start' "$logdir/app.log"; then echo "app.log was not emptied"; exit 1; fi
grep -q 'older version' "$logdir/app.log.old" || { echo "the old log was not moved"; exit 1; }
[ ! -e "$scratch/home/Library" ] || { echo "the emptied Library folder is still there"; exit 1; }
pattern='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} INFO     ui: Tessaloom Desktop [0-9.]+ starting$'
grep -Eq "$pattern" "$logdir/app.log" || { echo "unexpected app.log:"; cat "$logdir/app.log"; exit 1; }

mkdir -p "$scratch/blocked"
echo "a file where the .local folder would be" >"$scratch/blocked/.local"
rc=$(run_for_a_while "$scratch/blocked")
[ "$rc" = 124 ] || { echo "without a log folder the program ended (exit $rc)"; exit 1; }
rm -rf "$scratch"
echo "ok"

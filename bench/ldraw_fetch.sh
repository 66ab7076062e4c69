#!/usr/bin/env bash
# The LDraw library fetched whole, measured: packs an unpacked complete
# library into an archive of the official shape (ldraw/parts/, ldraw/p/, …),
# serves it over HTTPS on 127.0.0.1 (Python's server, a certificate of its
# own), and times `tessaloom-cli --fetch-ldraw` into an empty data folder:
# the first fetch, a second one when nothing changed, and a parts list made
# with --source ldraw and no STL library.
#
#   bench/ldraw_fetch.sh [BUILD_DIR]    (default build)
#   TESSALOOM_LDRAW_DIR   the unpacked complete library (default /tmp/ldraw-complete)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
CLI="$BUILD_DIR/cli/tessaloom-cli"
[ -x "$CLI" ] || { echo "build $CLI first" >&2; exit 1; }
LDRAW=${TESSALOOM_LDRAW_DIR:-/tmp/ldraw-complete}
[ -d "$LDRAW/parts" ] && [ -d "$LDRAW/p" ] || { echo "no LDraw library in $LDRAW" >&2; exit 1; }
for tool in zip openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/pack"
ln -s "$(realpath "$LDRAW")" "$work/pack/ldraw"
(cd "$work/pack" && zip -qr -1 "$work/www/complete.zip" ldraw)
printf 'archive: %s MB\n' "$(($(stat -c %s "$work/www/complete.zip") / 1000000))"

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$work/www" "$work/cert.pem" "$work/key.pem" "$port" <<'EOF' &
import functools, http.server, ssl, sys
root, cert, key, port = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
handler.log_message = lambda *a: None
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
httpd.serve_forever()
EOF
server=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export XDG_CONFIG_HOME="$work/home/.config" TESSALOOM_CA_BUNDLE="$work/cert.pem"
export TESSALOOM_LDRAW_URL="https://127.0.0.1:$port/complete.zip"
unset LDRAWDIR
mkdir -p "$HOME"

measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/out.txt" 2>&1 || {
    cat "$work/out.txt" >&2
    exit 1
  }
  read -r wall user sys peak <"$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" \
    'BEGIN { printf "%-28s wall %6.2f s  cpu %6.2f s  peak %5.0f MB\n", l, w, u + s, p / 1024 }'
}

measure "first fetch" "$CLI" --fetch-ldraw
tail -1 "$work/out.txt"
printf 'library: %s files\n' "$(find "$XDG_DATA_HOME/tessaloom/ldraw" -type f | wc -l)"
measure "second fetch (unchanged)" "$CLI" --fetch-ldraw
tail -1 "$work/out.txt"
measure "castle.ldr, --source ldraw" "$CLI" --moc examples/castle.ldr --source ldraw --output "$work/out"
grep -E "Parts found|Success" "$work/out.txt" || tail -3 "$work/out.txt"

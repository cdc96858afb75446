#!/usr/bin/env bash
# no_dictionary_test.sh -- a daemon built without the zstd dictionary (configured with
# -DTARNWHEEL_WITH_DICTIONARY=OFF) still runs, refuses compress=true with its fixed 503 and
# serves no /dictionary even when asked to. Exits 77
# (skipped) for a daemon that carries the dictionary: scripts/test builds the variant.
#
# usage: no_dictionary_test.sh DAEMON
set -euo pipefail
daemon=${1:?usage: no_dictionary_test.sh DAEMON}
command -v curl >/dev/null || { echo "SKIP: curl not found"; exit 77; }

work=$(mktemp -d /tmp/tarnwheel-nodict-test.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ ! -f "$work/daemon.log" ] || cat "$work/daemon.log" >&2; exit 1; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ws_port=$(free_port)
metrics_port=$(free_port)
cat >"$work/tarnwheel.toml" <<TOML
[server]
ipc_socket_path = "$work/translator.sock"
ws_bind = "127.0.0.1:$ws_port"
serve_dictionary = true
[server.metrics]
bind = "127.0.0.1:$metrics_port"
TOML
NO_COLOR=1 "$daemon" --config "$work/tarnwheel.toml" >"$work/daemon.log" 2>&1 &
pid=$!
deadline=$((SECONDS + 30))
until grep -q 'WS server listening' "$work/daemon.log" && grep -q 'metrics endpoint listening' "$work/daemon.log"; do
  kill -0 "$pid" 2>/dev/null || fail "the daemon exited early"
  [ $SECONDS -lt $deadline ] || fail "the daemon did not start listening"
  sleep 0.1
done
if grep -q 'dict_available=true' "$work/daemon.log"; then
  echo "SKIP: this daemon carries the dictionary (configure with -DTARNWHEEL_WITH_DICTIONARY=OFF)"
  exit 77
fi
grep -q 'dict_available=false' "$work/daemon.log" || fail "the start-up record does not say dict_available=false"

# A WebSocket upgrade, as a client sends it; the answer's status line and body.
upgrade() {
  curl -s --max-time 10 -o "$work/body" -w '%{http_code}' \
    -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' \
    -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "http://127.0.0.1:$ws_port$1" || true
}
status=$(upgrade '/subscribe?compress=true')
[ "$status" = 503 ] || fail "compress=true answered $status, want 503"
body=$(cat "$work/body")
[ "$body" = "compress=true is unavailable: zstd dictionary not vendored in this build" ] \
  || fail "compress=true answered the body '$body'"
# A malformed option is still judged first.
[ "$(upgrade '/subscribe?compress=true&cursor=x')" = 400 ] || fail "a malformed cursor was not refused first"
status=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ws_port/dictionary" || true)
[ "$status" = 404 ] || fail "/dictionary answered $status without a dictionary, want 404"

kill -INT "$pid"
code=0; wait "$pid" || code=$?
pid=""
[ "$code" = 0 ] || fail "the daemon exited $code on SIGINT"
echo "no-dictionary test passed"

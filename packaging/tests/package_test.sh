#!/usr/bin/env bash
# package_test.sh -- builds the Debian package from the build tree and checks it: the files
# it installs, its control data (computed dependencies, conffile, maintainer scripts),
# lintian, the manual pages against the programs' --help, the unit under systemd-analyze,
# that the packaged binary runs on the packaged configuration, fed by the packaged
# translator stand-in, that the installed guides link only installed files, and that a
# packaging build (tests and benchmarks off) builds only what the package ships. Exits 77 (skipped) when
# dpkg-deb, cpack or lintian is missing.
set -euo pipefail

for tool in dpkg-deb dpkg-shlibdeps cpack curl file lintian ninja; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done
: "${TARNWHEEL_BINARY_DIR:?}" "${TARNWHEEL_SOURCE_DIR:?}"

work=$(mktemp -d /tmp/tarnwheel-package-test.XXXXXX)
daemon_pid=""
feed_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill -KILL "$daemon_pid" 2>/dev/null || true; fi
  if [ -n "$feed_pid" ]; then kill -KILL "$feed_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# --- build the package -------------------------------------------------------------------
cpack --config "$TARNWHEEL_BINARY_DIR/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/tarnwheel-server_*_*.deb)
[ -f "${debs[0]}" ] || fail "no .deb produced"
deb=${debs[0]}
echo "built $(basename "$deb")"

# --- contents ----------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/tarnwheel-server /usr/bin/tarnwheel-tail /usr/bin/tarnwheel-feed \
         /lib/systemd/system/tarnwheel-server.service \
         /etc/tarnwheel-server/tarnwheel.toml \
         /usr/share/tarnwheel-server/tarnwheel.dict \
         /usr/share/doc/tarnwheel-server/operating.md /usr/share/doc/tarnwheel-server/subscribing.md \
         /usr/share/doc/tarnwheel-server/copyright /usr/share/doc/tarnwheel-server/changelog.gz \
         /usr/share/man/man1/tarnwheel-server.1.gz /usr/share/man/man1/tarnwheel-tail.1.gz \
         /usr/share/man/man1/tarnwheel-feed.1.gz; do
  grep -qx "$f" "$work/files" || fail "package lacks $f"
done
# The daemon, its client and the stand-in only: no static libraries, headers, tests or
# other tools.
if grep -E '\.(a|h|hpp)$|_test$|tarnwheel-corpus|tarnwheel-example' "$work/files"; then
  fail "package ships build leftovers"
fi
for program in tarnwheel-server tarnwheel-tail tarnwheel-feed; do
  dpkg-deb -c "$deb" | grep -E " \./usr/bin/$program\$" | grep -q '^-rwxr-xr-x root/root' \
    || fail "$program is not root-owned 0755"
done

# Debian's own checker: no error and no warning (maintainer address, description,
# copyright, changelog, manual pages, file placement).
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian"; }
echo "lintian: clean"

# --- control data ------------------------------------------------------------------------
dpkg-deb -I "$deb" >"$work/info"
grep -q '^ Package: tarnwheel-server$' "$work/info" || fail "package name"
grep -q '^ Version: 0\.1\.0' "$work/info" || fail "version"
depends=$(sed -n 's/^ Depends: //p' "$work/info")
# Computed by dpkg-shlibdeps from the binaries, plus adduser for the postinst: the event
# log's checksums (xxHash), the fleet's Redis client (hiredis) and, for tarnwheel-tail's
# wss://, OpenSSL among them
# (docs/operating.md lists them).
for dep in adduser libc6 libstdc++6 libzstd1 libxxhash0 libssl3 libhiredis0.14; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -qx '/etc/tarnwheel-server/tarnwheel.toml' "$work/control/conffiles" || fail "config is not a conffile"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "$s missing or not executable"
  sh -n "$work/control/$s" || fail "$s has a syntax error"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no system user"

# --- the installed files -------------------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
cmp "$root/usr/share/tarnwheel-server/tarnwheel.dict" "$TARNWHEEL_SOURCE_DIR/server/data/tarnwheel.dict" \
  || fail "packaged dictionary differs from the built-in one"
for program in tarnwheel-server tarnwheel-tail tarnwheel-feed; do
  version=$("$root/usr/bin/$program" --version)
  [ "$version" = "$program 0.1.0" ] || fail "$program --version printed '$version'"
  if file "$root/usr/bin/$program" | grep -q 'not stripped'; then fail "$program not stripped"; fi
  # Every option the program's help names is in its manual page.
  page=$(zcat "$root/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g')
  for option in $("$root/usr/bin/$program" --help | grep -oE -- '(^|[ ,[])--?[a-zA-Z][a-z-]*' | grep -oE -- '--?[a-zA-Z][a-z-]*' | sort -u); do
    grep -qF -- "$option" <<<"$page" || fail "the manual page of $program lacks $option"
  done
done
[ "$(sed -n '/^ Permission/{s/^ //;p;q}' "$root/usr/share/doc/tarnwheel-server/copyright")" = \
  "$(grep -m1 '^Permission' "$TARNWHEEL_SOURCE_DIR/LICENSE")" ] || fail "copyright does not carry LICENSE"

# The installed guides name only files that are installed beside them: every relative
# link, and every docs/ path in the text, is a file of the package's doc folder.
docs="$root/usr/share/doc/tarnwheel-server"
for page in "$docs"/*.md; do
  for target in $(grep -oE '\]\([^)#:]+(#[^)]*)?\)' "$page" | sed -E 's/^\]\(//; s/[#)].*//' | sort -u) \
                $(grep -oE '\bdocs/[A-Za-z0-9_-]+\.[a-z]+' "$page" | sed 's|^docs/||' | sort -u); do
    [ -f "$docs/$target" ] || fail "$(basename "$page") names $target, which the package does not install"
  done
done

unit="$root/lib/systemd/system/tarnwheel-server.service"
for line in 'User=tarnwheel' 'KillSignal=SIGINT' 'Restart=on-failure' 'RestartPreventExitStatus=1 2' \
            'RuntimeDirectory=tarnwheel' \
            'RuntimeDirectoryPreserve=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
            'ProtectHome=yes' 'PrivateTmp=yes' 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' \
            'ExecStart=/usr/bin/tarnwheel-server --config /etc/tarnwheel-server/tarnwheel.toml'; do
  grep -qxF "$line" "$unit" || fail "unit lacks '$line'"
done
# The socket the packaged configuration names must live in the unit's RuntimeDirectory.
grep -q '^ipc_socket_path = "/run/tarnwheel/' "$root/etc/tarnwheel-server/tarnwheel.toml" \
  || fail "packaged ipc_socket_path is not under /run/tarnwheel"

if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart's binary and the unit's user to exist; point it at the
  # extracted binary and run as this user, leaving every other line as shipped.
  mkdir "$work/units"
  sed -e "s|^ExecStart=/usr/bin/tarnwheel-server|ExecStart=$root/usr/bin/tarnwheel-server|" \
      -e "s|^User=.*|User=$(id -un)|" -e "s|^Group=.*|Group=$(id -gn)|" \
      "$unit" >"$work/units/tarnwheel-server.service"
  if ! SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work/units/tarnwheel-server.service" \
       >"$work/verify.log" 2>&1; then
    cat "$work/verify.log"; fail "systemd-analyze verify rejected the unit"
  fi
  if grep -v -e 'Failed to connect to bus' "$work/verify.log" | grep -q .; then
    cat "$work/verify.log"; fail "systemd-analyze verify complained"
  fi
else
  echo "note: systemd-analyze not found, unit not verified"
fi

# --- run the packaged binary on the packaged configuration ---------------------------------
# Only the machine-specific values are moved (free ports, a temporary socket path); every
# other line is loaded as shipped.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ws_port=$(free_port); metrics_port=$(free_port)
config="$work/tarnwheel.toml"
sed -e "s|^ipc_socket_path = .*|ipc_socket_path = \"$work/translator.sock\"|" \
    -e "s|^ws_bind = .*|ws_bind = \"127.0.0.1:$ws_port\"|" \
    -e "s|^bind = .*|bind = \"127.0.0.1:$metrics_port\"|" \
    "$root/etc/tarnwheel-server/tarnwheel.toml" >"$config"
[ "$(diff "$root/etc/tarnwheel-server/tarnwheel.toml" "$config" | grep -c '^>')" = 3 ] \
  || fail "the packaged configuration no longer has the three keys this test moves"

# The packaged configuration passes the daemon's own check (a translator not running yet is
# only a warning).
"$root/usr/bin/tarnwheel-server" --check-config --config "$config" >"$work/check.out" 2>"$work/check.err" \
  || { cat "$work/check.err"; fail "--check-config rejected the packaged configuration"; }
grep -qx "ws_bind = \"127.0.0.1:$ws_port\"" "$work/check.out" || { cat "$work/check.out"; fail "--check-config printed no ws_bind"; }
NO_COLOR=1 "$root/usr/bin/tarnwheel-server" --config "$config" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
deadline=$((SECONDS + 30))
until grep -q 'metrics endpoint listening' "$work/daemon.log" && grep -q 'WS server listening' "$work/daemon.log"; do
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log"; fail "daemon exited early"; }
  [ $SECONDS -lt $deadline ] || { cat "$work/daemon.log"; fail "daemon did not start listening"; }
  sleep 0.2
done
grep -q 'tarnwheel-server starting' "$work/daemon.log" || fail "no start-up record"
# No translator is running: /health must say so, and the metrics show the gauge at 0.
health=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ws_port/health")
[ "$health" = 503 ] || fail "/health answered $health without a translator"
curl -sf "http://127.0.0.1:$metrics_port/metrics" | grep -qx 'tarnwheel_server_translator_connected 0' \
  || fail "metrics lack translator_connected 0"
# The packaged stand-in plays the translator, as docs/operating.md shows for trying an
# installed daemon: /health turns 200 and the packaged tail prints its events.
"$root/usr/bin/tarnwheel-feed" --socket "$work/translator.sock" --stamp --quiet >"$work/feed.log" 2>&1 &
feed_pid=$!
deadline=$((SECONDS + 30))
until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ws_port/health")" = 200 ]; do
  kill -0 "$feed_pid" 2>/dev/null || { cat "$work/feed.log"; fail "tarnwheel-feed exited early"; }
  [ $SECONDS -lt $deadline ] || { cat "$work/daemon.log"; fail "the daemon never took the stand-in's events"; }
  sleep 0.2
done
events=$(timeout 30 "$root/usr/bin/tarnwheel-tail" "ws://127.0.0.1:$ws_port" --count 3 --quiet | grep -c '"did":"did:plc:') \
  || true
kill -TERM "$feed_pid"; wait "$feed_pid" || true
feed_pid=""
[ "$events" = 3 ] || fail "the packaged tail printed $events events of the packaged feed, want 3"
# systemd stops the service with SIGINT: the daemon must log it and exit 0.
kill -INT "$daemon_pid"
status=0; wait "$daemon_pid" || status=$?
daemon_pid=""
[ "$status" = 0 ] || { cat "$work/daemon.log"; fail "daemon exited $status on SIGINT"; }
grep -q 'SIGINT received, shutting down' "$work/daemon.log" || fail "no SIGINT record"
# --- a packaging build builds only what the package ships -------------------------------------
cmake -S "$TARNWHEEL_SOURCE_DIR" -B "$work/packaging-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWHEEL_BUILD_TESTS=OFF -DTARNWHEEL_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "configuring a packaging build failed"; }
linked=$(ninja -C "$work/packaging-build" -t commands all | grep -oE ' -o [^ ]+' | grep -v '\.o$' | sed 's/^ -o //' | sort | tr '\n' ' ')
[ "$linked" = "server/tarnwheel-server tools/feed/tarnwheel-feed tools/tarnwheel-tail " ] \
  || fail "a packaging build links: $linked"
# ... and compiles nothing of the tests, benchmarks or fuzz entries.
if ninja -C "$work/packaging-build" -t commands all | grep -oE ' -c [^ ]+' | grep -E '/(tests|bench|fuzz)/'; then
  fail "a packaging build compiles the files above"
fi
echo "package test passed"

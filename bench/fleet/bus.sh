#!/usr/bin/env bash
# bus.sh -- the fleet's throughput and cost, measured with the built daemon and feed against
# a redis-server on a Unix socket in a scratch folder (all started and stopped here):
#   1. events/s through the bus: the feed at full speed into a writer, N events, until each
#      of 3 readers has received them all;
#   2. a reader's catch-up rate: a fresh reader (empty log) reading those N from the stream;
#   3. the writer's CPU per event at RATE events/s for SECONDS, with [fleet] on and off.
# Usage: bench/fleet/bus.sh [BUILD_DIR] (N, RATE, SECONDS from the environment)
set -euo pipefail
build=${1:-build}
N=${N:-200000}
RATE=${RATE:-2000}
SECONDS_CPU=${SECONDS:-20}
server=$build/server/tarnwheel-server
feed=$build/tools/feed/tarnwheel-feed
work=$(mktemp -d /tmp/tarnwheel-fleet-bus-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))

redis-server --port 0 --unixsocket "$work/r.sock" --save "" --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -s "$work/r.sock" PING >/dev/null 2>&1 && break; sleep 0.05; done

# node NAME ROLE PORT [fleet on: 1|0]
node() {
  local name=$1 role=$2 p=$3 fleet=${4:-1}
  {
    echo "[server]"
    [ "$role" = reader ] || echo "ipc_socket_path = \"$work/feed.sock\""
    echo "ws_bind = \"127.0.0.1:$p\""
    echo "metrics = { bind = \"127.0.0.1:$((p + 1))\" }"
    echo "[replay]"
    echo "path = \"$work/$name\""
    if [ "$fleet" = 1 ]; then
      echo "[fleet]"; echo "role = \"$role\""; echo "redis = \"unix:$work/r.sock\""
    fi
  } >"$work/$name.toml"
  NO_COLOR=1 TARNWHEEL_LOG=warn "$server" --config "$work/$name.toml" >"$work/$name.log" 2>&1 &
  pids+=($!)
  echo $!
}
metric() { curl -s "127.0.0.1:$(($1 + 1))/metrics" | awk -v m="$2" '$1 == m { print $2 }'; }
wait_metric() {  # PORT NAME VALUE
  until [ "$(metric "$1" "$2")" = "$3" ]; do sleep 0.02; done
}
now() { date +%s.%N; }

echo "1. bus: $N events at full speed, writer -> Redis -> 3 readers"
node r1 reader $((port + 10)) >/dev/null; node r2 reader $((port + 20)) >/dev/null; node r3 reader $((port + 30)) >/dev/null
"$feed" --socket "$work/feed.sock" --rate max --count "$N" --stamp --quiet &
pids+=($!)
sleep 0.3
start=$(now)
node w writer "$port" >/dev/null
# Every event the writer logged (a writer whose log lags the hub logs fewer than N).
until [ "$(metric "$port" tarnwheel_server_fleet_appended_total)" = "$N" ] ||
      [ -n "$(metric "$port" tarnwheel_server_replay_writer_gap_events_total | grep -v '^0$')" ]; do sleep 0.05; done
sleep 0.5
logged=$(metric "$port" tarnwheel_server_replay_events_written_total)
for r in 10 20 30; do wait_metric $((port + r)) tarnwheel_server_fleet_received_total "$logged"; done
end=$(now)
N=$logged
echo "   $(echo "$N / ($end - $start)" | bc) events/s to each of 3 readers (${N} in $(echo "$end - $start" | bc) s, from the writer's start)"

echo "2. catch-up: a fresh reader reads the $N from the stream"
start=$(now)
node r4 reader $((port + 40)) >/dev/null
wait_metric $((port + 40)) tarnwheel_server_fleet_received_total "$N"
end=$(now)
echo "   $(echo "$N / ($end - $start)" | bc) events/s ($(echo "$end - $start" | bc) s, start-up included)"
for p in "${pids[@]:1}"; do kill "$p" 2>/dev/null || true; done
sleep 1

cpu_of() {  # PID -> utime+stime in clock ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
echo "3. writer CPU per event at $RATE events/s for $SECONDS_CPU s"
for fleet in 0 1; do
  rm -rf "$work/wc$fleet"
  "$feed" --socket "$work/feed.sock" --rate "$RATE" --count $((RATE * (SECONDS_CPU + 2))) --stamp --quiet &
  fp=$!; pids+=($fp)
  sleep 0.3
  wp=$(node "wc$fleet" writer $((port + 50)) "$fleet")
  sleep 2
  c0=$(cpu_of "$wp"); e0=$(metric $((port + 50)) tarnwheel_server_replay_events_written_total)
  sleep "$SECONDS_CPU"
  c1=$(cpu_of "$wp"); e1=$(metric $((port + 50)) tarnwheel_server_replay_events_written_total)
  tick=$(getconf CLK_TCK)
  echo "   fleet $( [ $fleet = 1 ] && echo on || echo off): $(echo "scale=2; ($c1 - $c0) * 1000000 / $tick / ($e1 - $e0)" | bc) µs CPU per event ($((e1 - e0)) events)"
  kill "$wp" "$fp" 2>/dev/null || true
  sleep 1
done

#!/usr/bin/env bash
# End-to-end lane load: bench/lane_e2e/run.sh [COUNT] [RATE_PER_S, 0 = as fast as possible]
# Starts mosquitto on a free loopback port, tools/strovik-sink keeping every batch, one lane (lane_driver)
# and, as the broker's ceiling, mosquitto_sub on the same stream; publishes COUNT Sparkplug B NDATA
# messages of 10 metrics with lane_publisher and reports both sides. Uses the release build.
# LANE_E2E_CEILING=0 leaves mosquitto_sub out (the broker then serves the lane alone: for latency runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-200000}
rate=${2:-0}
build=${PELVARO_BUILD_DIR:-build/release}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
mport=$(port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' "$mport" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 & pids+=($!)
mkdir "$work/sink"
"$build/tools/strovik-sink/strovik-sink" --port 0 --out "$work/sink" --arrow --quiet > "$work/sink.out" 2> "$work/sink.err" & pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/sink.out" && break; sleep 0.05; done
sport=$(grep -o ':[0-9]*$' "$work/sink.out" | tr -d :)
"$build/bench/lane_e2e/lane_driver" "$mport" "$sport" 1 'spBv1.0/bench/#' > "$work/driver.out" 2> "$work/driver.err" & driver=$!
for _ in $(seq 600); do grep -q READY "$work/driver.out" && break; sleep 0.05; done
grep 'lane start' "$work/driver.out"
sleep 1
ceiling=${LANE_E2E_CEILING:-1}
if [ "$ceiling" != 0 ]; then
  # The broker's ceiling: a plain subscriber on the same stream.
  ( mosquitto_sub -p "$mport" -q 1 -t 'spBv1.0/bench/#' -C "$count" > /dev/null; date +%s%N > "$work/sub.end" ) & sub=$!
  sleep 0.5
fi
t0=$(date +%s%N)
"$build/bench/lane_e2e/lane_publisher" "$mport" "$count" "$rate"
if [ "$ceiling" != 0 ]; then
  wait "$sub"
  python3 -c "s=(int(open('$work/sub.end').read())-$t0)/1e9; print('mosquitto_sub: %d messages in %.3f s (%.0f msg/s, %.0f rows/s)' % ($count, s, $count/s, 10*$count/s))"
fi
sleep 2
kill -INT "$driver"; wait "$driver" || true
grep '\[stats\]' "$work/driver.err" || true
# The lane on mosquitto_sub's clock: from the same start to the sink's last write.
last=$(find "$work/sink" -name '*.arrows' -printf '%T@\n' | sort -n | tail -1)
python3 -c "s=${last:-0}-$t0/1e9; print('lane: %d messages in %.3f s (%.0f msg/s, %.0f rows/s)' % ($count, s, $count/s, 10*$count/s))"
node bench/lane_e2e/analyze.mjs "$work/sink" "$count"

#!/usr/bin/env bash
# The broker's single-subscriber ceiling against one lane:
#   bench/lane_e2e/ceiling.sh [COUNT] [KINDS] [QOSES]      (defaults: 1000000 "text json sparkplug" "0 1")
# For each payload kind (text: the message number as plain text; json: a flat JSON metric; sparkplug: NDATA
# of 10 metrics by alias after one NBIRTH) and QoS, lane_publisher sends COUNT messages at that QoS on one
# topic as fast as a local mosquitto takes them, and the stream is taken
#   side by side  by one lane (lane_driver, delivering to tools/strovik-sink) and by mosquitto_sub
#                 subscribed at the same QoS, in one run;
#   alone         by the lane alone, then by mosquitto_sub alone, in two more runs (a broker slowed by how a
#                 subscriber reads shows here: side by side it slows both alike).
# Every run has a network namespace of its own. Subscribers are timed from the first publish: mosquitto_sub
# to its exit after COUNT messages, the lane to the sink's last frame. One JSON line per kind, QoS and
# way: {"run": "text/qos:0" or "text/qos:0/alone", "publisher_msgs_per_s", "mosquitto_sub_msgs_per_s",
# "lane_msgs_per_s", "ratio" (lane / mosquitto_sub), "lost" (messages short of COUNT at the sink),
# "sub_lost", "lane_consumed" and "lane_dropped_batches" (the lane's own counts), "cpu_mosquitto",
# "cpu_mqtt", "cpu_consumer", "cpu_egress" (share of one core over the lane's run; for "alone",
# "cpu_mosquitto_sub_alone" is the broker's while it served mosquitto_sub), "mosquitto_us_per_msg" (the
# broker's CPU per message; "..._sub_alone" likewise), "seconds"}.
# Uses the release build (PELVARO_BUILD_DIR to change). LANE_E2E_ALONE=0 leaves the alone runs out;
# LANE_E2E_PERF=DIR records `perf record -g` of mosquitto and of the lane into DIR.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PELVARO_BUILD_DIR:-build/release}

if [ "${1:-}" != --one ]; then
  count=${1:-1000000}
  kinds=${2:-text json sparkplug}
  qoses=${3:-0 1}
  ns=(unshare -n)
  [ "$(id -u)" = 0 ] || ns=(unshare -rn)
  ways=(both)
  [ "${LANE_E2E_ALONE:-1}" = 0 ] || ways+=(lane sub)
  for kind in $kinds; do
    for qos in $qoses; do
      lines=()
      for way in "${ways[@]}"; do lines+=("$("${ns[@]}" -- "$0" --one "$way" "$count" "$kind" "$qos")"); done
      python3 - "${lines[@]}" <<'EOF'
import json, sys
runs = {r.pop("way"): r for r in map(json.loads, sys.argv[1:])}
print(json.dumps(runs["both"]))
if "lane" in runs and "sub" in runs:
    r, s = runs["lane"], runs["sub"]
    r["run"] += "/alone"
    r["mosquitto_sub_msgs_per_s"], r["sub_lost"] = s["mosquitto_sub_msgs_per_s"], s["sub_lost"]
    r["ratio"] = round(r["lane_msgs_per_s"] / r["mosquitto_sub_msgs_per_s"], 3) if r["mosquitto_sub_msgs_per_s"] else 0
    r["cpu_mosquitto_sub_alone"] = s["cpu_mosquitto"]
    r["mosquitto_us_per_msg_sub_alone"] = s["mosquitto_us_per_msg"]
    r["publisher_msgs_per_s_sub_alone"] = s["publisher_msgs_per_s"]
    r["seconds"]["mosquitto_sub"] = s["seconds"]["mosquitto_sub"]
    print(json.dumps(r))
EOF
    done
  done
  exit 0
fi

way=$2
count=$3
kind=$4
qos=$5
ip link set lo up
work=$(mktemp -d)
pids=()
# Children first (mosquitto_sub runs in a subshell of its own), then the processes started here.
cleanup() {
  for p in "${pids[@]}"; do pkill -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

case "$kind" in
  text) topic=bench/text/line1/n filter='bench/text/#' pubkind=text rows_per=1 extra=0 ;;
  json) topic=bench/json/line1/n filter='bench/json/#' pubkind=json rows_per=1 extra=0 ;;
  sparkplug) topic=spBv1.0/bench/NDATA/E1 filter='spBv1.0/bench/#' pubkind=sparkplug-alias rows_per=10 extra=1 ;;
  *) echo "ceiling.sh: unknown kind $kind" >&2; exit 2 ;;
esac

mport=1883
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\nmax_queued_bytes 0\n' \
  "$mport" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 & mosq=$!; pids+=($mosq)
for _ in $(seq 100); do grep -qs "running" "$work/mosquitto.log" && break; sleep 0.05; done
driver=
if [ "$way" != sub ]; then
  mkdir "$work/sink"
  "$build/tools/strovik-sink/strovik-sink" --port 0 --out "$work/sink" --quiet > "$work/sink.out" 2> "$work/sink.err" &
  pids+=($!)
  for _ in $(seq 100); do grep -qs listening "$work/sink.out" && break; sleep 0.05; done
  sport=$(grep -o ':[0-9]*$' "$work/sink.out" | tr -d :)
  "$build/bench/lane_e2e/lane_driver" "$mport" "$sport" 1 "$filter" "$qos" > "$work/driver.out" 2> "$work/driver.err" &
  driver=$!; pids+=($driver)
  for _ in $(seq 600); do grep -qs READY "$work/driver.out" && break; sleep 0.05; done
  grep -q READY "$work/driver.out" || { echo "ceiling.sh: lane did not start" >&2; cat "$work/driver.err" >&2; exit 1; }
fi
if [ "$way" != lane ]; then
  ( mosquitto_sub -p "$mport" -q "$qos" -t "$filter" -C $((count + extra)) -W 600 > /dev/null
    echo $? > "$work/sub.rc"; date +%s%N > "$work/sub.end" ) &
  pids+=($!)
fi
sleep 1

# CPU ticks of mosquitto and of each lane thread (by name), so their share over the run can be taken.
ticks() {
  for f in /proc/"$mosq"/stat ${driver:+/proc/"$driver"/task/*/stat}; do
    [ -r "$f" ] && sed 's/.*(\(.*\)) [A-Za-z] \(.*\)/\1 \2/' "$f" | awk '{print $1, $12 + $13}'
  done
}
ticks > "$work/ticks.0"
perf_pids=()
if [ -n "${LANE_E2E_PERF:-}" ]; then
  mkdir -p "$LANE_E2E_PERF"
  perf record -g -o "$LANE_E2E_PERF/mosquitto-$kind-$qos-$way.data" -p "$mosq" > /dev/null 2>&1 & perf_pids+=($!)
  if [ -n "$driver" ]; then
    perf record -g -o "$LANE_E2E_PERF/lane-$kind-$qos-$way.data" -p "$driver" > /dev/null 2>&1 & perf_pids+=($!)
  fi
  pids+=("${perf_pids[@]}")
  sleep 0.5
fi
t0=$(date +%s%N)
"$build/bench/lane_e2e/lane_publisher" "$mport" "$count" 0 "$topic" "$pubkind" "$qos" > "$work/pub.out"
t_pub=$(date +%s%N)

# The lane is done when the sink holds every row, or when nothing more came for 5 s.
rows() {
  [ -f "$work/sink/frames.jsonl" ] || { echo 0; return; }
  awk 'match($0, /"category":2,.*"rows":[0-9]+/) { s = substr($0, RSTART, RLENGTH); sub(/.*"rows":/, "", s); n += s }
       END { print n + 0 }' "$work/sink/frames.jsonl"
}
want=$((count * rows_per))
t_lane=0
if [ -n "$driver" ]; then
  last=-1 still=0
  while :; do
    got=$(rows)
    [ "$got" -ge "$want" ] && break
    if [ "$got" = "$last" ]; then still=$((still + 1)); else still=0; last=$got; fi
    [ "$still" -ge 100 ] && break
    sleep 0.05
  done
  t_lane=$(stat -c %.9Y "$work/sink/frames.jsonl" 2>/dev/null || echo 0)
  ticks > "$work/ticks.1"
fi
if [ "$way" != lane ]; then
  for _ in $(seq 12000); do [ -f "$work/sub.end" ] && break; sleep 0.05; done
fi
[ -n "$driver" ] || ticks > "$work/ticks.1"
for p in "${perf_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
[ ${#perf_pids[@]} = 0 ] || sleep 1
if [ -n "$driver" ]; then
  kill -INT "$driver"; wait "$driver" || true
  # Whatever the lane had to say about losses (dropped batches, refused payloads, stalls).
  grep -iE 'drop|stall|error|refus|skip' "$work/driver.err" | grep -v ' dropped=0 ' |
    sed "s/^/ceiling.sh: $kind qos $qos $way: lane: /" >&2 || true
fi

python3 - "$work" "$way" "$kind" "$qos" "$count" "$rows_per" "$t0" "$t_pub" "$t_lane" "$(rows)" <<'EOF'
import json, math, os, re, sys
work, way, kind, qos, count, rows_per, t0, t_pub, t_lane, got = sys.argv[1:]
count, rows_per, got = int(count), int(rows_per), int(got or 0)
t0, t_pub, t_lane = int(t0) / 1e9, int(t_pub) / 1e9, float(t_lane)
hz = os.sysconf("SC_CLK_TCK")
def ticks(path):
    out = {}
    for line in open(path):
        name, t = line.rsplit(" ", 1)
        key = ("mosquitto" if name == "mosquitto" else "mqtt" if name.endswith("-mq")
               else "consumer" if name.endswith("-co") else "egress" if name.endswith("-eg") else None)
        if key:
            out[key] = out.get(key, 0) + int(t)
    return out
a, b = ticks(f"{work}/ticks.0"), ticks(f"{work}/ticks.1")
lane_s = t_lane - t0 if t_lane > 0 else math.nan
sub_rc = open(f"{work}/sub.rc").read().strip() if os.path.exists(f"{work}/sub.rc") else "-"
sub_s = int(open(f"{work}/sub.end").read()) / 1e9 - t0 if os.path.exists(f"{work}/sub.end") else math.nan
m = re.search(r"\((\d+) msg/s\)", open(f"{work}/pub.out").read())
delivered = got // rows_per
r = {"run": f"{kind}/qos:{qos}", "way": way, "messages": count,
     "publisher_msgs_per_s": int(m.group(1)) if m else 0,
     "mosquitto_sub_msgs_per_s": round(count / sub_s) if sub_rc == "0" else 0,
     "lane_msgs_per_s": round(delivered / lane_s) if lane_s > 0 else 0,
     "lost": count - delivered if way != "sub" else None, "sub_lost": (0 if sub_rc == "0" else count) if way != "lane" else None}
r["ratio"] = round(r["lane_msgs_per_s"] / r["mosquitto_sub_msgs_per_s"], 3) if r["mosquitto_sub_msgs_per_s"] else 0
if os.path.exists(f"{work}/driver.err"):
    # What the lane itself counted: messages taken from the ring, and batches it had to drop.
    st = re.search(r"\[stats\] \S+ msgs=(\d+) rows=\d+ batches=\d+ dropped=(\d+)", open(f"{work}/driver.err").read())
    if st:
        r["lane_consumed"], r["lane_dropped_batches"] = int(st.group(1)), int(st.group(2))
window = lane_s if way != "sub" else sub_s
for k in ("mosquitto", "mqtt", "consumer", "egress"):
    r[f"cpu_{k}"] = round((b.get(k, 0) - a.get(k, 0)) / hz / window, 2) if window > 0 else 0
# The broker's CPU per message delivered, in microseconds: what a subscriber's way of reading costs it,
# whatever else the host is doing.
r["mosquitto_us_per_msg"] = round((b.get("mosquitto", 0) - a.get("mosquitto", 0)) / hz / count * 1e6, 2)
r["seconds"] = {"publisher": round(t_pub - t0, 3), "mosquitto_sub": round(sub_s, 3) if sub_s == sub_s else None,
                "lane": round(lane_s, 3) if lane_s == lane_s else None}
print(json.dumps(r))
EOF

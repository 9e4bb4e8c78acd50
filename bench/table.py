#!/usr/bin/env python3
"""Prints the scripts/bench table from one run's results.

    python3 bench/table.py bench/targets.tsv RESULTS_DIR

RESULTS_DIR holds <program>.json (Google Benchmark --benchmark_out JSON) per benchmark program,
lane_e2e_ceiling.txt (the output of bench/lane_e2e/ceiling.sh) and lane_e2e_latency.txt (of
bench/lane_e2e/run.sh). The table is printed in Markdown and also written to RESULTS_DIR/table.md. See
bench/targets.tsv for its rows.
"""
import json
import math
import re
import sys
from pathlib import Path

TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load_google_benchmark(path):
    """run_name -> record: the median aggregate when there were repetitions, else the single run."""
    data = json.loads(path.read_text())
    runs = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b.get("name"))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = b
        elif name not in runs:
            runs[name] = b
    return runs


def load_lane_e2e(path):
    """The two sides of a run.sh output as pseudo-benchmarks "lane" and "mosquitto_sub", and each line of a
    ceiling.sh output as a pseudo-benchmark named by its "run" (e.g. "text/qos:0" or "text/qos:0/alone").

    The lane's msgs_per_s/rows_per_s run from its first published message to the sink's last write;
    start_msgs_per_s/start_rows_per_s from mosquitto_sub's start, on its clock."""
    runs, start = {}, {}
    for line in path.read_text().splitlines():
        if line.startswith("{") and '"run"' in line:
            r = json.loads(line)
            runs[r["run"]] = {k: float(v) for k, v in r.items() if isinstance(v, (int, float))}
            continue
        m = re.match(r"mosquitto_sub: (\d+) messages in ([\d.]+) s \((\d+) msg/s, (\d+) rows/s\)", line)
        if m:
            runs["mosquitto_sub"] = {"msgs_per_s": float(m.group(3)), "rows_per_s": float(m.group(4))}
        m = re.match(r"lane: (\d+) messages in ([\d.]+) s \((\d+) msg/s, (\d+) rows/s\)", line)
        if m:
            start = {"start_msgs_per_s": float(m.group(3)), "start_rows_per_s": float(m.group(4))}
        elif line.startswith("{"):
            r = json.loads(line)
            lane = {k: float(r[k]) for k in ("msgs_per_s", "rows_per_s", "lost", "messages", "rows")}
            for k, v in r.get("latency_ms", {}).items():
                lane[k] = float(v) if v != "n/a" else math.nan
            runs["lane"] = lane
    if "lane" in runs:
        runs["lane"].update(start)
    return runs


def value(record, field):
    """The field's value in base units (seconds per operation, per second, or the counter as is)."""
    if record is None:
        return None
    if record.get("error_occurred"):
        return None
    if field == "time":
        name = record.get("run_name", "")
        wall = "/real_time" in name or "/manual_time" in name
        t = record["real_time"] if wall else record["cpu_time"]
        return t * TIME_SCALE[record.get("time_unit", "ns")]
    if field == "rate":
        if "items_per_second" in record:
            return record["items_per_second"]
        t = value(record, "time")
        return 1.0 / t if t else None
    if field == "bytes":
        return record.get("bytes_per_second")
    if field.startswith("counter:"):
        return record.get(field[len("counter:"):])
    raise SystemExit(f"bench/table.py: unknown field {field!r}")


def find(runs, pattern):
    if runs is None or pattern == "-":
        return None
    rx = re.compile(pattern)
    for name, record in runs.items():
        if rx.match(name):
            return record
    return None


def shown(v, field, unit):
    """v in the row's unit (the number compared with >= / <= targets)."""
    if field == "time":
        return v / TIME_SCALE[unit]
    return v


def fmt(v, unit):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "n/a"
    if unit.endswith("/s") or unit == "B":
        for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
            if abs(v) >= scale:
                glue = "" if unit[0] in "B/" else " "
                return f"{v / scale:.3g} {prefix}{glue}{unit}"
        return f"{v:.3g} {unit}"
    unit = "µs" if unit == "us" else unit
    if abs(v) >= 100:
        return f"{v:,.0f} {unit}"
    return f"{v:.3g} {unit}"


def check(target, figure, ratio, record, unit):
    """(text, met) for a target; met is None when there is no target or nothing to judge."""
    if target == "-":
        return "", None
    texts, met = [], True
    for part in (p.strip() for p in target.split("&")):
        if part.startswith("x>="):
            bound = float(part[3:])
            texts.append(f"≥ {bound:g}× baseline")
            ok = ratio is not None and ratio >= bound
        elif part.startswith(">="):
            bound = float(part[2:])
            texts.append("≥ " + fmt(bound, unit))
            ok = figure is not None and figure >= bound
        elif part.startswith("<="):
            bound = float(part[2:])
            texts.append("≤ " + fmt(bound, unit))
            ok = figure is not None and figure <= bound
        elif part == "lost=0":
            texts.append("0 lost")
            lost = None if record is None else record.get("lost")
            ok = lost is not None and lost == 0
        else:
            raise SystemExit(f"bench/table.py: unknown target {part!r}")
        met = met and ok
    return ", ".join(texts), met


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: bench/table.py TARGETS_TSV RESULTS_DIR")
    targets, results = Path(sys.argv[1]), Path(sys.argv[2])
    loaded = {}

    def runs_of(program):
        if program not in loaded:
            js, txt = results / f"{program}.json", results / f"{program}.txt"
            try:
                if program.startswith("lane_e2e"):
                    loaded[program] = load_lane_e2e(txt) if txt.exists() else None
                else:
                    loaded[program] = load_google_benchmark(js) if js.exists() else None
            except (ValueError, KeyError) as e:
                print(f"bench/table.py: {program}: unreadable results ({e})", file=sys.stderr)
                loaded[program] = None
        return loaded[program]

    lines = [
        "| benchmark | figure | baseline (same run) | ratio | target | result |",
        "|---|---|---|---|---|---|",
    ]
    counts = {"met": 0, "NOT met": 0, "n/a": 0}
    for raw in targets.read_text().splitlines():
        if not raw.strip() or raw.startswith("#"):
            continue
        cols = raw.split("\t")
        if len(cols) != 8:
            raise SystemExit(f"bench/table.py: {targets}: 8 tab-separated columns expected: {raw!r}")
        program, label, fig_pat, field, base_pat, base_field, unit, target = cols
        runs = runs_of(program)
        record = find(runs, fig_pat)
        f = value(record, field)
        b = value(find(runs, base_pat), base_field) if base_pat != "-" else None
        ratio = None
        if f is not None and b is not None and f > 0 and b > 0:
            ratio = b / f if field == "time" else f / b
        fv = shown(f, field, unit) if f is not None else None
        bv = shown(b, base_field, unit) if b is not None else None
        text, met = check(target, fv, ratio, record, unit)
        if text and f is None:
            result = "n/a"
        elif met is None:
            result = ""
        else:
            result = "met" if met else "NOT met"
        if result:
            counts[result] += 1
        lost = ""
        if record is not None and "lost" in record and "lost=0" in target:
            lost = f", {record['lost']:.0f} lost"
        lines.append(
            "| {} | {}{} | {} | {} | {} | {} |".format(
                f"{program}: {label}",
                fmt(fv, unit),
                lost,
                fmt(bv, unit) if base_pat != "-" else "",
                f"{ratio:.2f}×" if ratio is not None else "",
                text,
                result,
            )
        )
    lines.append("")
    lines.append(
        f"targets: {counts['met']} met, {counts['NOT met']} not met"
        + (f", {counts['n/a']} without a figure" if counts["n/a"] else "")
        + " (ratio: times as fast as the baseline; medians of the repetitions)"
    )
    table = "\n".join(lines)
    print(table)
    (results / "table.md").write_text(table + "\n")


if __name__ == "__main__":
    main()

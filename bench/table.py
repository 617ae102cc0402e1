#!/usr/bin/env python3
"""bench/table.py PROGRAM JSON LISTED: prints the pairs of one benchmark
program's JSON output (--benchmark_format=json), one line per benchmark.

A benchmark `x` is paired with `x_baseline` and `x_floor` of the same
arguments. A line gives ours, the baseline, ours / baseline, then the floor,
floor / baseline and ours / floor; a time is the median of the repetitions
(the single run with one repetition), in one unit for the whole program,
which follows its name. The counters a benchmark sets go at the
end of its line, each after the name of the side that set it (rates that only
restate the time, bytes and items per second, are left out). A benchmark
whose run failed shows FAILED, and its message follows the table.

LISTED is the file of names that --benchmark_list_tests gave: a listed
benchmark that has no result is reported as missing. The exit status is 1
when a benchmark failed or is missing, 2 when the JSON cannot be read.
"""

import json
import re
import statistics
import sys

RATES = {"bytes_per_second", "items_per_second"}
FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time",
    "cpu_time", "time_unit", "label", "error_occurred", "error_message",
    "aggregate_name", "aggregate_unit",
}
NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
ROLES = ("ours", "baseline", "floor")


def split(run_name):
    """(pair key, role) of a run name: the role's suffix goes from the first
    part, and the options that are the same on every side go too."""
    parts = [p for p in run_name.split("/")
             if p != "real_time" and not re.fullmatch(r"iterations:\d+", p)]
    head, role = parts[0], "ours"
    for suffix in ("baseline", "floor"):
        if head.endswith("_" + suffix):
            head, role = head[: -len(suffix) - 1], suffix
    return "/".join([head] + parts[1:]), role


class Result:
    def __init__(self):
        self.times = []
        self.median = None
        self.counters = {}
        self.label = ""
        self.error = None
        self.order = None


def collect(benchmarks):
    results = {}
    for b in benchmarks:
        r = results.setdefault(b["run_name"], Result())
        if r.order is None:
            r.order = (b.get("family_index", 0), b.get("per_family_instance_index", 0))
        if b.get("error_occurred"):
            r.error = b.get("error_message", "failed")
            continue
        time = b["real_time"] * NS[b.get("time_unit", "ns")]
        counters = {k: v for k, v in b.items() if k not in FIELDS and k not in RATES}
        r.label = b.get("label", r.label)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                r.median = time
                r.counters = counters
        else:
            r.times.append(time)
            if r.median is None:
                r.counters = counters
    for r in results.values():
        if r.median is None and r.times:
            r.median = statistics.median(r.times)
    return results


def unit_of(results):
    """The one unit of a program's times and the decimals they are printed
    with: the largest of s, ms, us and ns in which its shortest median is at
    least 100, with one decimal, so that every time keeps at least four
    significant digits and a column never changes unit; below 100 ns, as
    many decimals as the shortest needs for four."""
    medians = [r.median for r in results if r.error is None and r.median]
    shortest = min(medians) if medians else 100.0
    for unit in ("s", "ms", "us"):
        if shortest >= 100 * NS[unit]:
            return unit, 1
    decimals = 1
    while decimals < 4 and shortest * 10 ** decimals < 1000:
        decimals += 1
    return "ns", decimals


def shown(result, unit, decimals):
    """The median in the program's unit."""
    if result is None:
        return "%14s" % "-"
    if result.error is not None or result.median is None:
        return "%14s" % "FAILED"
    return "%14.*f" % (decimals, result.median / NS[unit])


def ratio(a, b):
    if a is None or b is None or a.error is not None or b.error is not None:
        return "%8s" % "-"
    if a.median is None or b.median is None or b.median <= 0:
        return "%8s" % "-"
    return "%8.2f" % (a.median / b.median)


def number(value):
    return "%.4g" % value if isinstance(value, float) else str(value)


def main():
    program, path, listed_path = sys.argv[1:4]
    try:
        with open(path) as f:
            benchmarks = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError) as e:
        print("%s: no results to read (%s)" % (program, e), file=sys.stderr)
        return 2
    with open(listed_path) as f:
        listed = [line.strip() for line in f if line.strip()]

    results = collect(benchmarks)
    pairs = {}
    for run_name, result in results.items():
        key, role = split(run_name)
        pairs.setdefault(key, {})[role] = result
    status = 0
    unit, decimals = unit_of(results.values())
    print("%s (%s)" % (program, unit))
    for key, sides in sorted(pairs.items(), key=lambda kv: min(r.order for r in kv[1].values())):
        ours, base, floor = (sides.get(role) for role in ROLES)
        line = "  %-38s %s %s %s" % (key, shown(ours, unit, decimals), shown(base, unit, decimals),
                                    ratio(ours, base))
        if floor is not None:
            line += " %s %s %s" % (shown(floor, unit, decimals), ratio(floor, base), ratio(ours, floor))
        notes = []
        label = next((r.label for r in (ours, base, floor) if r is not None and r.label), "")
        if label:
            notes.append(label)
        for role in ROLES:
            r = sides.get(role)
            if r is not None and r.counters:
                notes.append(role + ": " + " ".join(
                    "%s=%s" % (k, number(v)) for k, v in sorted(r.counters.items())))
        if notes:
            line = "%-120s  %s" % (line, "; ".join(notes))
        print(line.rstrip())
    for run_name, result in sorted(results.items(), key=lambda kv: kv[1].order):
        if result.error is not None:
            print("%s: %s failed: %s" % (program, run_name, result.error), file=sys.stderr)
            status = 1
    for name in listed:
        if name not in results:
            print("%s: %s gave no result" % (program, name), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())

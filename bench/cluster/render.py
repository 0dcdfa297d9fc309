#!/usr/bin/env python3
"""Renders the results file of bench/cluster/run.sh as markdown: one row per
configuration, medians over the repetitions, and the ratios the run was made
for. bench/report.py includes it in docs/bench.md; alone, it prints it.
Standard library only. Each run's row names the configuration as its hub
and tp (throughput) or lat (latency) as its case.

    render.py RESULTS.csv
"""
import csv
import statistics
import sys
from collections import defaultdict

LABELS = {
    "single": "1 hub, no `--cluster`",
    "room1": "room of 1 hub",
    "room2": "room of 2 hubs",
    "room4": "room of 4 hubs",
    "room4r3": "room of 4 hubs, 3 nats-servers, 3 replicas",
    "baseline_room1": "room of 1 hub, the baseline",
    "baseline_room4": "room of 4 hubs, the baseline",
}


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def median(values):
    values = [v for v in values if v is not None and v >= 0]
    return statistics.median(values) if values else None


def fmt(value, digits=0):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}"


def fmt_pct(value):
    return "–" if value is None else f"{100 * value:.0f}%"


def ratio(a, b):
    return a / b if a is not None and b else None


def render(path):
    """The markdown, from the results file at path."""
    context = defaultdict(list)
    # values[config][case][key] = {rep: value}
    values = defaultdict(lambda: defaultdict(lambda: defaultdict(dict)))
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["run"] == "context":
                context[row["key"]].append(row["value"])
                continue
            values[row["hub"]][row["case"]][row["key"]][row["rep"]] = row["value"]

    one = lambda key: context.get(key, [""])[0]
    configs = [c.split("|") for c in context.get("config", [])]
    receivers = int(one("receivers") or 0)

    def nums(config, case, key):
        return {rep: number(v) for rep, v in values[config][case][key].items()}

    def fails(config):
        out = []
        for case in ("tp", "lat"):
            for rep, why in values[config][case]["fail"].items():
                out.append(f"{case} rep {rep}: {why}")
        return out

    def per_rep(config, figure):  # figure of one repetition's throughput run, from its keys
        keys = ("hub_cpu_s", "seconds", "deliveries", "receiver_reads")
        got = {k: nums(config, "tp", k) for k in keys}
        out = []
        for rep in got["seconds"]:
            v = {k: got[k].get(rep) for k in keys}
            if all(x is not None and x > 0 for x in v.values()):
                out.append(figure(v))
        return out

    dps = {c: median(nums(c, "tp", "deliveries_per_s").values()) for c, _, _ in configs}
    # Each binary's rooms against its own room of 1.
    base = lambda config: dps.get("baseline_room1" if config.startswith("baseline_") else "room1")
    broker = "nats-server CPU ns/delivery"
    lines = [
        f"| configuration | receivers per hub | deliveries/s (median) | min–max | ÷ room of 1 | "
        f"latency p50 µs | p99 µs | hub CPU ns/delivery (all hubs) | {broker} | hub busy | messages per read |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for config, mode, hubs in configs:
        tp = [v for v in nums(config, "tp", "deliveries_per_s").values() if v]
        label = LABELS.get(config, config)
        spread = f"{fmt(min(tp))}–{fmt(max(tp))}" if tp else "–"
        lines.append(
            "| " + " | ".join([
                label,
                fmt(receivers / int(hubs)) if receivers else "–",
                fmt(dps[config]),
                spread,
                fmt(ratio(dps[config], base(config)), 2),
                fmt(median(nums(config, "lat", "lat_p50_us").values())),
                fmt(median(nums(config, "lat", "lat_p99_us").values())),
                fmt(median(nums(config, "tp", "hub_cpu_ns_per_delivery").values()), 1),
                fmt(median(nums(config, "tp", "broker_cpu_ns_per_delivery").values()), 1) if mode == "room" else "–",
                fmt_pct(median(per_rep(config, lambda v: v["hub_cpu_s"] / (v["seconds"] * int(hubs))))),
                fmt(median(per_rep(config, lambda v: v["deliveries"] / v["receiver_reads"])), 1),
            ]) + " |")
    lines.append("")

    def paired(a, b):  # a ÷ b within each repetition, where both ran
        x, y = nums(a, "tp", "deliveries_per_s"), nums(b, "tp", "deliveries_per_s")
        return [x[r] / y[r] for r in sorted(x, key=int) if r in y and x[r] and y[r]]

    def say_ratio(a, b, what):
        r = ratio(dps.get(a), dps.get(b))
        if r is None:
            return
        each = paired(a, b)
        per_rep = ", ".join(f"{v:.2f}" for v in each)
        lines.append(f"- {what}: **{r:.2f}×** (ratio of the medians; in each repetition: {per_rep})")

    say_ratio("room4", "room1", f"Room of 4 hubs ÷ room of 1 hub, deliveries/s to {receivers} receivers (goal ≥ 3×)")
    say_ratio("room2", "room1", "Room of 2 hubs ÷ room of 1 hub")
    say_ratio("room1", "single", "Room of 1 hub ÷ the same hub without `--cluster` (what the detour costs)")
    say_ratio("room4r3", "room4", "Room of 4 hubs on three nats-servers, three replicas ÷ on one nats-server "
              "(what the replicas cost)")
    say_ratio("room1", "baseline_room1", "Room of 1 hub, this build ÷ the baseline")
    say_ratio("room4", "baseline_room4", "Room of 4 hubs, this build ÷ the baseline")
    say_ratio("baseline_room4", "baseline_room1", "The baseline's room of 4 hubs ÷ its room of 1 hub")
    for config, mode, hubs in configs:
        if int(hubs) > 1:
            each = [v for _, v in sorted(values[config]["tp"]["hub_cpu_each_s"].items(), key=lambda kv: int(kv[0]))]
            if each:
                lines.append(f"- CPU seconds of each hub during the throughput runs, {LABELS.get(config, config)} "
                             f"(first hub, the senders', first): " + "; ".join(e.replace(",", ", ") for e in each))
    for config, _, _ in configs:
        f = fails(config)
        if f:
            lines.append(f"- {LABELS.get(config, config)}: failed runs: " + "; ".join(f))
    for note in context.get("note", []):
        lines.append(f"- note: {note}")
    lines.append("")

    lines += ["Each repetition in turn (deliveries/s, messages per read, hub busy):", ""]
    for config, mode, hubs in configs:
        dps_each = nums(config, "tp", "deliveries_per_s")
        got = {k: nums(config, "tp", k) for k in ("hub_cpu_s", "seconds", "deliveries", "receiver_reads")}
        cells = []
        for rep in sorted(set(dps_each) | set(values[config]["tp"]["fail"]), key=int):
            if rep in values[config]["tp"]["fail"]:
                cells.append("failed")
                continue
            v = {k: got[k].get(rep) for k in got}
            per_read = v["deliveries"] / v["receiver_reads"] if v["deliveries"] and v["receiver_reads"] else None
            busy = (v["hub_cpu_s"] / (v["seconds"] * int(hubs))
                    if v["hub_cpu_s"] is not None and v["hub_cpu_s"] >= 0 and v["seconds"] else None)
            cells.append(f"{fmt(dps_each[rep])} ({fmt(per_read, 1)}, {fmt_pct(busy)})")
        lines.append(f"- {LABELS.get(config, config)}: " + "; ".join(cells))
    lines.append("")

    senders, messages, window = one("senders"), one("messages"), one("window")
    lines += [
        "How to read it: every hub runs on one I/O thread (`--threads 1`); the receivers are split evenly "
        "over the hubs of a room and the sender" + ("s are" if senders != "1" else " is") + " on the first hub. "
        f"A throughput run sends {messages} messages of 64 bytes per sender with {window} in flight "
        "(a message is in flight until the slowest receiver, on any hub, has it); a delivery is one message "
        "arriving at one receiver, so deliveries/s is messages/s × receivers. Latency is a separate run with "
        "one message in flight: from its send until every receiver has it. Hub CPU is utime + stime of every "
        "hub (from /proc/PID/stat, 10 ms ticks) over the measured part of the throughput run, divided by its "
        "deliveries; the nats-server's CPU is counted apart. "
        "Hub busy is that CPU time over the run's time and the number of hubs (100%: each hub used a whole "
        "core, which one I/O thread can, plus what its NATS client's threads add). Messages per read is "
        "deliveries over the receivers' recv() calls that brought data: how many messages a hub's write to a "
        "client carried, on average; fewer mean more writes for the same deliveries. "
        "The configurations took turns, in a rotating order, within one run on one machine, so compare them "
        "as ratios; the figures of another machine or run differ. Each run starts its hubs "
        "and a nats-server with a fresh JetStream store and stops them after it.",
        "",
        f"Measured {one('date')} on {one('cores')} cores ({one('cpu')}), kernel {one('kernel')}"
        + (f", {one('nats')}" if one('nats') else "")
        + (f", source tree {one('tree')}" if one('tree') else "") + f"; {one('reps')} repetition(s), "
        f"{one('procs')} receiver processes, {one('seconds')} s in all. Command:",
        "",
        "```",
        one("command"),
        "```",
    ]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: render.py RESULTS.csv")
    print(render(sys.argv[1]), end="")

#!/usr/bin/env python3
"""Renders docs/bench.md and docs/bench.png from the results files that
`make bench` (bench/all.sh) leaves in one directory, so that a report can be
rendered again without running the benchmark:

    python3 bench/report.py build/bench --out docs
    python3 bench/report.py --section NAME RESULTS.csv    one door's tables, on stdout

The files, each written by its harness (any may be missing): results.csv
(bench/run.sh: the plain door, the threads comparison, the yardsticks,
history amplification, the window), tls.csv (bench/tls/run.sh), web.csv
(bench/web/run.sh), resume.csv (bench/resume/run.sh), liveness.csv
(bench/liveness/run.sh) and cluster.csv
(bench/cluster/run.sh). What is written by hand is in docs/bench-notes.md,
which the report includes whole and never writes.

Every results file is CSV with the header run,rep,case,hub,key,value. Rows
whose run is "context" describe the whole run (key: date, command, cores,
cpu, kernel, tree, quick, seconds, reps, note, baseline (BENCH_BASELINE's
binary, where one ran beside this build), and each harness's own); the
others hold one figure of one run: rep is the repetition (1..REPS), or
"count" for the pass that counted system calls under perf, which is never
among the timed figures. Keys ok, fail and na hold the reason as value.
results.csv's further context keys: window, procs, threads (lean-mt's, the
hub's default), ncat, case; its keys: messages, deliveries, dps,
mbps, cpu (hub CPU ns per delivery), receiver_reads (the receivers' recv()
calls that brought data), p50, p99, max (µs), rss (bytes per idle
connection), calls (all system calls) and calls_NAME; the amplification
cases' echo_p50, echo_p99, echo_max (ms), echo_lost, replies (history
replies/s reaching the spammer), out_mbps (hub bytes out, MB/s), cpu_pct (hub
CPU %) and cut (readers the hub cut). tls.csv, web.csv and resume.csv hold
the key=value pairs trelvana_loadgen prints (resume.csv also the hub's status
line, hub_said); liveness.csv each setup's echo p50, p99, max (ms), what the
client said and the hub's cuts. The baseline's runs are those of hub
baseline (results.csv, liveness.csv), baseline_tls, baseline_ws, and the
configurations baseline_room1 and baseline_room4 (cluster.csv).
"""

import argparse
import csv
import importlib.util
import os
import statistics
import sys
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import picture  # noqa: E402

THROUGHPUT = ["fan100", "fan1000", "fan5000", "fan10000", "snd10", "snd100"]
LATENCY = ["lat100", "lat1000"]
MEMORY = ["mem10000", "mem1000"]
AMPLIFICATION = ["amp1000slow", "amp1000fast"]
WINDOWED = ["fan100", "fan1000", "chat100", "chat1000"]
SWEEP_RECEIVERS = [100, 1000]
# The hubs trelvana is compared with, the yardsticks first; each table has
# a trelvana ÷ peer ratio for every one.
PEERS = ["lean-mt", "ceiling", "ncat"]
PEER_NAMES = {"lean-mt": "lean-mt", "ceiling": "ceiling", "ncat": "ncat --broker"}
COMPARED = ["trelvana"] + PEERS
WAITS = ["epoll_wait", "poll", "ppoll", "pselect6"]
OTHERS = ["ioctl", "epoll_ctl", "fcntl"]


class Results:
    def __init__(self, path):
        self.path = path
        self.context = {}
        self.cases = {}  # name -> dict(kind, receivers, senders, count, window, title)
        self.case_order = []
        self.notes = []
        self.lists = defaultdict(list)  # context keys said more than once (setup, config)
        self.rows = []
        with open(path, newline="") as f:
            for row in csv.DictReader(f):
                if row["run"] == "context":
                    self._context(row["key"], row["value"])
                else:
                    self.rows.append(row)
        self.window = self.context.get("window", "256")

    def _context(self, key, value):
        if key == "case" and value.count("|") == 6:
            name, kind, receivers, senders, count, window, title = value.split("|", 6)
            self.cases[name] = dict(kind=kind, receivers=int(receivers), senders=int(senders), count=int(count),
                                    window=int(window), title=title)
            self.case_order.append(name)
        elif key == "note":
            self.notes.append(value)
        else:
            self.lists[key].append(value)
            self.context.setdefault(key, value)

    def title(self, case):
        return self.cases[case]["title"] if case in self.cases else case

    def timed(self, case, hub, key):
        return [float(r["value"]) for r in self.rows
                if r["rep"] != "count" and r["case"] == case and r["hub"] == hub and r["key"] == key
                and is_figure(r["value"])]

    def text(self, case, hub, key):
        """The last value of a key that holds text, or ''."""
        found = ""
        for r in self.rows:
            if r["case"] == case and r["hub"] == hub and r["key"] == key:
                found = r["value"]
        return found

    def counted(self, case, hub, key):
        """The figure from the counting pass, or None."""
        for r in self.rows:
            if r["rep"] == "count" and r["case"] == case and r["hub"] == hub and r["key"] == key:
                return float(r["value"])
        return None

    def why(self, case, hub):
        """The reason a hub has no figure (n/a or fail), from its last such run."""
        reason = ""
        for r in self.rows:
            if r["rep"] != "count" and r["case"] == case and r["hub"] == hub and r["key"] in ("na", "fail"):
                reason = r["value"].replace("_", " ")
        return reason

    def median(self, case, hub, key):
        """The median of the timed runs, else 'n/a', 'fail' or '-' (never ran)."""
        values = self.timed(case, hub, key)
        if values:
            return statistics.median(values)
        keys = {r["key"] for r in self.rows
                if r["rep"] != "count" and r["case"] == case and r["hub"] == hub}
        if "na" in keys:
            return "n/a"
        if "fail" in keys:
            return "fail"
        return "-"


def is_number(v):
    return isinstance(v, float)


def is_figure(text):
    """A value that is a finite figure (a tool says nan or -1 where it has none)."""
    try:
        v = float(text)
    except ValueError:
        return False
    return v == v and v >= 0


def fmt_int(v):
    return f"{v:,.0f}" if is_number(v) else v


def fmt1(v):
    return f"{v:.1f}" if is_number(v) else v


def fmt2(v):
    return f"{v:.2f}" if is_number(v) else v


def alike(a, b):
    """Within 10 % of each other."""
    return is_number(a) and is_number(b) and abs(a - b) <= 0.1 * max(a, b)


def spread(values):
    return f"{fmt_int(min(values))} to {fmt_int(max(values))}" if values else "-"


def ratio(a, b):
    return f"{a / b:.2f}" if is_number(a) and is_number(b) and b > 0 else "-"


class Report:
    def __init__(self, results):
        self.r = results
        self.lines = []

    def out(self, *lines):
        self.lines.extend(lines)

    def cell(self, case, hub, key, fmt):
        v = self.r.median(case, hub, key)
        if is_number(v):
            return fmt(v)
        if v in ("n/a", "fail"):
            return f"{v} ({self.r.why(case, hub)})"
        return v

    def cell_dps(self, case, hub):
        v = self.r.median(case, hub, "dps")
        if is_number(v):
            return f"{fmt_int(v)} ({fmt1(self.r.median(case, hub, 'mbps'))} MB/s)"
        return self.cell(case, hub, "dps", fmt_int)

    def med(self, case, hub, key):
        return self.r.median(case, hub, key)

    def sweep_points(self):
        """(receivers, window, case) for every point of the in-flight sweep that ran, in order."""
        points = []
        ran = {row["case"] for row in self.r.rows}
        for case, spec in self.r.cases.items():
            if case in ran and spec["kind"] == "tp" and spec["senders"] == 1 \
                    and spec["receivers"] in SWEEP_RECEIVERS and (case.startswith("w") or case in ("fan100", "fan1000")):
                points.append((spec["receivers"], spec["window"], case))
        return sorted(points)

    def render(self):
        """The plain door's part of the report: what was compared, how, and its tables."""
        c = self.r.context
        window = self.r.window
        self.out("## The plain door: trelvana and its yardsticks", "",
                 f"`bash bench/run.sh`, {c.get('reps', '?')} repetition(s), medians shown. Hubs compared:", "",
                 f"- **trelvana**: `trelvana --headless` from this tree, at its default thread count "
                 f"({c.get('threads') or '?'} here), and **trelvana_t1**, the same on one I/O thread (`--threads 1`);",
                 "- **lean-mt**: `bench/lean_mt.c`, the leanest multi-threaded broadcaster we could write, on the "
                 "hub's default",
                 f"  thread count ({c.get('threads') or '?'} here): one thread accepts and deals the connections "
                 "round-robin to the threads, each",
                 "  chunk read joins one shared, reference-counted list, and each thread sends what is new to each "
                 "of its connections",
                 "  with one sendmsg a pass; no log, no policies, no history. It is the yardstick of the hub's shape "
                 "on every core;",
                 "- **ceiling**: `bench/ceiling.c`, the leanest single-threaded epoll broadcaster we could write, with the",
                 "  hub's semantics (every chunk to every client, sender included): the yardstick on one core;",
                 f"- **ncat**: `ncat --broker` ({c.get('ncat') or '?'}), which relays to everyone but",
                 "  the sender and, being select()-based, serves about 1015 clients at most (n/a beyond).", "",
                 f"How it is measured (`bench/loadgen/`): N receivers that only read, spread over up to {c.get('procs', '?')}",
                 f"process(es), and separate senders sending 64-byte messages, one send() each. At most {window} "
                 "messages per sender",
                 "are in flight in the throughput cases (one in the latency cases; the in-flight sweep varies it), a "
                 "message counting as in flight until the slowest receiver has all of it, so every hub sees the",
                 "same offered load whatever order it serves its clients in. A delivery is one message arriving whole "
                 "at one of",
                 "the N receivers; what senders get back is drained but not counted, so echoing and non-echoing hubs "
                 "are",
                 "compared on the same figure. A run ends when every receiver has every byte. The hub's CPU time "
                 "(utime +",
                 "stime, 10 ms resolution) is read from /proc over the measured part of the run only. Each hub is "
                 "started",
                 "fresh for every case; all traffic is on 127.0.0.1, and the load generator shares the machine with "
                 "the hub",
                 "(and, while this ran, with other engineers' test runs), so figures vary from run to run: compare "
                 "the ratios, taken within one run with the hubs alternating in a rotating order, and see the "
                 "individual runs at the end.", "")
        self.throughput()
        self.threads()
        self.sweep()
        self.counts()
        self.latency()
        self.memory()
        self.amplification()
        self.window_shown()
        self.baseline()
        if self.r.notes:
            self.out("Notes of this run:", "", *[f"- {n}" for n in self.r.notes], "")
        return self.lines

    def threads(self):
        """The hub at its default thread count against itself on one I/O thread."""
        cases = [case for case in self.r.case_order
                 if any(self.r.timed(case, "trelvana_t1", key) for key in ("dps", "p50", "rss"))]
        if not cases:
            return
        threads = self.r.context.get("threads") or "?"
        self.out(f"## On every core: the default ({threads} threads here) against `--threads 1`", "",
                 "Deliveries/s (higher is better), in the latency cases p50 and p99 in µs, in the memory cases "
                 "bytes of RSS per idle connection (lower is better); then the hub's CPU time per delivery in ns, "
                 "and lean-mt's beside it: lean-mt is the yardstick on every core, the ceiling on one.", "",
                 "| scenario | default | 1 thread | default ÷ 1 thread | lean-mt | ceiling | default ÷ lean-mt "
                 "| CPU: default | CPU: 1 thread | CPU: default ÷ 1 thread | CPU: lean-mt ÷ 1 thread |",
                 "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        hubs = ("trelvana", "trelvana_t1", "lean-mt", "ceiling")
        for case in cases:
            kind = self.r.cases.get(case, {}).get("kind")
            rows = ([(f", {key} µs", key, fmt1) for key in ("p50", "p99")] if kind == "lat" else
                    [(", bytes each", "rss", fmt_int)] if kind == "mem" else [("", "dps", fmt_int)])
            for suffix, key, fmt in rows:
                v = [self.med(case, h, key) for h in hubs]
                cpu = [self.med(case, h, "cpu") for h in hubs[:3]] if key == "dps" else ["-"] * 3
                self.out(f"| {self.r.title(case)}{suffix} | {fmt(v[0])} | {fmt(v[1])} | {ratio(v[0], v[1])} "
                         f"| {fmt(v[2])} | {fmt(v[3])} | {ratio(v[0], v[2])} | {fmt1(cpu[0])} | {fmt1(cpu[1])} "
                         f"| {ratio(cpu[0], cpu[1])} | {ratio(cpu[2], cpu[1])} |")
        self.out("")

    @staticmethod
    def peer_header(first, ratios=True):
        """The header of a table with a column for trelvana and each peer, then trelvana ÷ each peer."""
        names = ["trelvana"] + [PEER_NAMES[h] for h in PEERS]
        if ratios:
            names += [f"trelvana ÷ {h}" for h in PEERS]
        return f"| {first} | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)

    def peer_ratios(self, case, key):
        mine = self.med(case, "trelvana", key)
        return " | ".join(ratio(mine, self.med(case, h, key)) for h in PEERS)

    def ratio_table(self, cases, key, cell):
        self.out(*self.peer_header("scenario"))
        for case in cases:
            cells = " | ".join(cell(case, h) for h in COMPARED)
            self.out(f"| {self.r.title(case)} | {cells} | {self.peer_ratios(case, key)} |")
        self.out("")

    def throughput(self):
        self.out("## Throughput (deliveries/s, higher is better)", "")
        self.ratio_table(THROUGHPUT, "dps", self.cell_dps)
        self.out("## Hub CPU time per delivery (ns, lower is better)", "")
        self.ratio_table(THROUGHPUT, "cpu", lambda case, hub: self.cell(case, hub, "cpu", fmt1))

    def sweep(self):
        points = self.sweep_points()
        if not points:
            return
        self.out("## Messages in flight (fan-out, 1 sender)", "",
                 "The same fan-outs to 100 and 1000 with at most 1, 16, 64 or "
                 f"{self.r.window} messages in flight (the last is the throughput table's setting). "
                 "Deliveries/s, higher is better, and the hub's CPU time per delivery in ns, lower is better.", "",
                 "| receivers | in flight | " + " | ".join(["trelvana"] + [PEER_NAMES[h] for h in PEERS])
                 + " | " + " | ".join(f"trelvana ÷ {h}" for h in PEERS)
                 + " | CPU ns: " + " | ".join(COMPARED) + " | CPU: trelvana ÷ lean-mt |",
                 "|---:|---:|" + "---:|" * (3 * len(PEERS) + 3))
        for receivers, window, case in points:
            dps = " | ".join(self.cell(case, h, "dps", fmt_int) for h in COMPARED)
            cpu = " | ".join(fmt1(self.med(case, h, "cpu")) for h in COMPARED)
            cpu_ratio = ratio(self.med(case, "trelvana", "cpu"), self.med(case, "lean-mt", "cpu"))
            self.out(f"| {receivers} | {window} | {dps} | {self.peer_ratios(case, 'dps')} | {cpu} | {cpu_ratio} |")
        self.out("")

    def counts(self):
        points = [p for p in self.sweep_points()
                  if any(self.r.counted(p[2], h, "calls") is not None for h in COMPARED)]
        if not points:
            return
        self.out("## What each delivery costs in system calls (the counting pass)", "",
                 "One more run of every point of the sweep per hub, with `perf stat` counting the hub's system calls "
                 "(syscall tracepoints, counted in the kernel) over the measured part of the run only; these runs are "
                 "not among the timed ones. A *read* is a recv() from the sender, so messages per read is the chunk "
                 "size in messages; a *send* is one send() or sendmsg() to one client; *waits* are epoll_wait, poll, "
                 "ppoll or pselect6. The last column is the load generator's side: deliveries per recv() that "
                 "brought a receiver data, i.e. how many messages each of the hub's sends carried by the time it "
                 "was read.", "",
                 "| receivers | in flight | hub | deliveries/s (counted run) | messages per read | deliveries per send "
                 "| system calls per 1000 deliveries | waits per read | other calls per read "
                 "| deliveries per receiver read |",
                 "|---:|---:|---|---:|---:|---:|---:|---:|---|---:|")
        for receivers, window, case in points:
            for hub in COMPARED:
                figures = self.cost(case, hub)
                if figures is None:
                    continue
                others = ", ".join(f"{name} {per:.3g}" for name, per in figures["others"] if per >= 0.005) or "-"
                self.out(f"| {receivers} | {window} | {hub} | {fmt_int(figures['dps'])} | "
                         f"{fmt1(figures['per_read'])} | {fmt1(figures['per_send'])} | "
                         f"{fmt1(figures['per_1000'])} | {fmt2(figures['waits_per_read'])} | {others} | "
                         f"{fmt1(figures['per_receiver_read'])} |")
        self.out("")
        self.order_changes()
        self.out(*(line.format(send_cost=self.send_cost()) for line in EXPLANATION))
        self.out("")
        self.ncat_stalls()

    def order_changes(self):
        """A line for each point of the sweep where trelvana delivers less than another hub, with the counts."""
        lines = []
        for receivers, window, case in self.sweep_points():
            mine = self.med(case, "trelvana", "dps")
            for other in PEERS:
                theirs = self.med(case, other, "dps")
                if not (is_number(mine) and is_number(theirs)) or mine >= 0.9 * theirs:
                    continue
                line = (f"- {receivers} receivers, {window} in flight: trelvana ÷ {other} {ratio(mine, theirs)} "
                        "(timed medians)")
                a, b = self.cost(case, "trelvana"), self.cost(case, other)
                if a and b:
                    line += (f"; in the counted runs {other} read {fmt1(b['per_read'])} messages per read against "
                             f"trelvana's {fmt1(a['per_read'])}, so {fmt1(b['per_send'])} deliveries per send "
                             f"against {fmt1(a['per_send'])}, at {fmt1(b['per_1000'])} system calls per 1000 "
                             f"deliveries against {fmt1(a['per_1000'])}")
                    if alike(a["per_read"], b["per_read"]) and alike(a["per_1000"], b["per_1000"]):
                        line += (". The calls are alike, so the gap is in what they cost (hub CPU "
                                 f"{fmt1(self.med(case, 'trelvana', 'cpu'))} against "
                                 f"{fmt1(self.med(case, other, 'cpu'))} ns per delivery) or in the noise: the timed "
                                 f"runs spread over {spread(self.r.timed(case, 'trelvana', 'dps'))} against "
                                 f"{spread(self.r.timed(case, other, 'dps'))}")
                lines.append(line + ".")
        if lines:
            self.out("Where trelvana is more than 10 % behind another hub in this run:", "", *lines, "")
        else:
            self.out("In this run trelvana is nowhere more than 10 % behind another hub.", "")

    def send_cost(self):
        """The range of hub CPU time per send over the counted runs, as text."""
        costs = []
        for _, _, case in self.sweep_points():
            for hub in COMPARED:
                figures, cpu = self.cost(case, hub), self.r.counted(case, hub, "cpu")
                if figures and cpu and is_number(figures["per_send"]):
                    costs.append(cpu * figures["per_send"] / 1000)
        return f"{min(costs):.0f} to {max(costs):.0f} µs" if costs else "several µs"

    def ncat_stalls(self):
        """Timed runs in which ncat falls far behind with long chunks: its rounds wait on something else."""
        for receivers, window, case in self.sweep_points():
            mine, runs = self.med(case, "trelvana", "dps"), self.r.timed(case, "ncat", "dps")
            counted = self.cost(case, "ncat")
            if not (is_number(mine) and counted and is_number(counted["per_read"])):
                continue
            stalled = [v for v in runs if v < mine / 3]
            if not stalled:
                continue
            rounds = statistics.median(stalled) / receivers / counted["per_read"]
            self.out(f"**ncat at {receivers} receivers and {window} in flight** delivered less than a third of "
                     f"trelvana's median in {len(stalled)} of its {len(runs)} timed runs "
                     f"({', '.join(fmt_int(v) for v in runs)} deliveries/s; the counted run, "
                     f"{fmt_int(counted['dps'])}, read {fmt1(counted['per_read'])} messages per read). At that chunk "
                     f"length the slow runs make about {rounds:.0f} rounds a second, {1000 / rounds:.1f} ms for "
                     f"each round of {receivers} sends, far longer than its calls take, so those rounds wait on "
                     "something else. One candidate: ncat sets no TCP_NODELAY on "
                     "the clients it accepts (strace shows SO_REUSEADDR on its listener and no other socket "
                     "option), so Nagle's algorithm may hold a send while an earlier one to the same client is "
                     "unacknowledged; with 1000 receivers a client's previous send is long acknowledged when its "
                     "next comes. These counts do not settle it.", "")

    def cost(self, case, hub):
        """The counting pass's figures for one hub at one point, or None."""
        calls = self.r.counted(case, hub, "calls")
        messages = self.r.counted(case, hub, "messages")
        deliveries = self.r.counted(case, hub, "deliveries")
        if calls is None or not messages or not deliveries:
            return None

        def count(name):
            return self.r.counted(case, hub, f"calls_{name}") or 0.0

        reads = count("recvfrom")
        sends = count("sendto") + count("sendmsg")
        waits = sum(count(name) for name in WAITS)
        receiver_reads = self.r.counted(case, hub, "receiver_reads")
        return dict(dps=self.r.counted(case, hub, "dps"),
                    per_read=messages / reads if reads else "-",
                    per_send=deliveries / sends if sends else "-",
                    per_1000=calls * 1000 / deliveries,
                    waits_per_read=waits / reads if reads else "-",
                    others=[(name, count(name) / reads if reads else 0.0) for name in OTHERS],
                    per_receiver_read=deliveries / receiver_reads if receiver_reads else "-")

    def latency(self):
        self.out("## Latency (µs from send until every receiver has the message; one message in flight; lower is "
                 "better)", "",
                 "| scenario | hub | p50 | p99 | max | p50 ÷ lean-mt | p99 ÷ lean-mt | p50 ÷ ceiling | p99 ÷ ceiling |",
                 "|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for case in LATENCY:
            for hub in COMPARED:
                against = " | ".join(ratio(self.med(case, hub, key), self.med(case, yardstick, key))
                                     for yardstick in ("lean-mt", "ceiling") for key in ("p50", "p99"))
                self.out(f"| {self.r.title(case)} | {hub} | {self.cell(case, hub, 'p50', fmt1)} | "
                         f"{fmt1(self.med(case, hub, 'p99'))} | {fmt1(self.med(case, hub, 'max'))} | {against} |")
        self.out("")

    def memory(self):
        self.out("## Memory per idle connection (hub RSS growth ÷ connections, bytes; lower is better)", "",
                 "Each client has received one 1-byte setup chunk. Kernel socket buffers are not in RSS.", "",
                 *self.peer_header("connections"))
        for case in MEMORY:
            cells = " | ".join(self.cell(case, h, "rss", fmt_int) for h in COMPARED)
            self.out(f"| {int(case[3:]):,} (+1 sender) | {cells} | {self.peer_ratios(case, 'rss')} |")
        self.out("")

    def amplification(self):
        hubs = ["trelvana"] + (["baseline"] if self.r.context.get("baseline") else []) + ["ceiling", "ncat"]
        self.out("## History amplification (a client asking for the history in a loop)", "",
                 "A `%` makes the hub send the whole log to every connection, so one client sending `%` as fast as "
                 "its socket takes bytes",
                 "costs the hub the log (up to about 12.6 KB) times the connections per request. Beside it: the "
                 "receivers, which only read,",
                 "and a normal client that sends a 62-byte line every 10 ms and times its echo "
                 "(`trelvana_loadgen --amplification`). The log is",
                 "filled first (199 lines, every receiver has them), the spammer starts (alone, so unpaced: a lone "
                 "busy client never is), and after half a second the normal client talks",
                 "for 2 s, the measured part; the log empties past 200 lines, so replies grow from nothing to the "
                 "full log every 2 s.",
                 "Slow readers take 235 KB/s each on average, 64 KiB or more a read, together slower than the hub: "
                 "that is where the hub must pace the spammer",
                 "(README, Flow control) or the readers' queues fill to the high mark and it stops reading "
                 "everyone, the normal client",
                 "included. With fast readers the hub's CPU is what is short, and the echo waits behind the "
                 "replies queued before it.",
                 "Echo times are in ms (lower is better); replies/s are those reaching the spammer, out MB/s all the "
                 "hub sent",
                 "(receivers, spammer and the normal client); lost echoes never came within 5 s after the run. "
                 "ceiling and ncat answer",
                 "no history request, so the case does not apply to them.", "",
                 "| scenario | hub | echo p50 | p99 | max | lost | history replies/s | hub out MB/s | hub CPU % "
                 "| readers cut |",
                 "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for case in AMPLIFICATION:
            for hub in hubs:
                self.out(f"| {self.r.title(case)} | {hub} | {self.cell(case, hub, 'echo_p50', fmt1)} | "
                         f"{fmt1(self.med(case, hub, 'echo_p99'))} | {fmt1(self.med(case, hub, 'echo_max'))} | "
                         f"{fmt_int(self.med(case, hub, 'echo_lost'))} | {fmt_int(self.med(case, hub, 'replies'))} | "
                         f"{fmt1(self.med(case, hub, 'out_mbps'))} | {fmt_int(self.med(case, hub, 'cpu_pct'))} | "
                         f"{fmt_int(self.med(case, hub, 'cut'))} |")
        self.out("")

    def window_shown(self):
        self.out("## Window shown (under Xvfb) vs headless", "",
                 "trelvana with its window open on a virtual display (`xvfb-run -a trelvana`), same loads as the "
                 "fan-outs to 100 and 1000:",
                 "64 bytes of one repeated byte a message, which the hub's reads merge into one long word (the row "
                 "counter's worst",
                 f"case), and chat lines (words and spaces, 40 to 120 bytes, {self.r.window} in flight as well).", "",
                 "| load | headless deliveries/s | window deliveries/s | headless CPU ns/delivery | window CPU "
                 "ns/delivery | window ÷ headless |",
                 "|---|---:|---:|---:|---:|---:|")
        for case in WINDOWED:
            self.out(f"| {self.r.title(case)} | {self.cell_dps(case, 'trelvana')} | "
                     f"{self.cell_dps(case, 'trelvana_gui')} | {fmt1(self.med(case, 'trelvana', 'cpu'))} | "
                     f"{fmt1(self.med(case, 'trelvana_gui', 'cpu'))} | "
                     f"{ratio(self.med(case, 'trelvana_gui', 'dps'), self.med(case, 'trelvana', 'dps'))} |")
        self.out("")

    def baseline(self):
        baseline = self.r.context.get("baseline")
        if not baseline:
            return
        self.out("## This build against a baseline", "",
                 f"The baseline is `{baseline}`, run headless in every case beside this tree's build, in the same "
                 "rotation.", "",
                 "| scenario | this build | baseline | this ÷ baseline |", "|---|---:|---:|---:|")
        ran = {row["case"] for row in self.r.rows if row["hub"] == "baseline"}

        def of(*kinds):  # the cases of these kinds the baseline ran, in the order of the run's case list
            return [case for case in self.r.case_order if case in ran and self.r.cases[case]["kind"] in kinds]

        for case in of("tp", "chat"):
            self.out(f"| {self.r.title(case)}, deliveries/s | {self.cell_dps(case, 'trelvana')} | "
                     f"{self.cell_dps(case, 'baseline')} | "
                     f"{ratio(self.med(case, 'trelvana', 'dps'), self.med(case, 'baseline', 'dps'))} |")
        for case in of("lat"):
            self.out(f"| {self.r.title(case)}, p99 µs | {fmt1(self.med(case, 'trelvana', 'p99'))} | "
                     f"{fmt1(self.med(case, 'baseline', 'p99'))} | "
                     f"{ratio(self.med(case, 'trelvana', 'p99'), self.med(case, 'baseline', 'p99'))} |")
        for case in of("amp"):
            self.out(f"| {self.r.title(case)}, echo p99 ms | {fmt1(self.med(case, 'trelvana', 'echo_p99'))} | "
                     f"{fmt1(self.med(case, 'baseline', 'echo_p99'))} | "
                     f"{ratio(self.med(case, 'trelvana', 'echo_p99'), self.med(case, 'baseline', 'echo_p99'))} |")
        for case in of("mem"):
            self.out(f"| {int(case[3:]):,} idle connections, bytes each | {self.cell(case, 'trelvana', 'rss', fmt_int)} "
                     f"| {self.cell(case, 'baseline', 'rss', fmt_int)} | "
                     f"{ratio(self.med(case, 'trelvana', 'rss'), self.med(case, 'baseline', 'rss'))} |")
        self.out("")

    def individual_runs(self):
        self.out("", "## Individual runs", "",
                 "Every repetition, in the order run: deliveries/s, latency p50 in µs, RSS bytes per connection, "
                 "or the amplification cases' echo p99 in ms.",
                 "", "```")
        runs = defaultdict(list)
        for row in self.r.rows:
            if row["rep"] == "count":
                continue
            if row["key"] in ("dps", "p50", "rss", "echo_p99"):
                runs[(row["case"], row["hub"])].append(row["value"])
            elif row["key"] == "fail":
                runs[(row["case"], row["hub"])].append("fail:" + row["value"])
        for (case, hub), values in runs.items():
            self.out(f"{case:<11} {hub:<13} " + " ".join(values))
        self.out("```")
        return self.lines


# Why the order of the hubs changes with the messages in flight: what the
# counting pass shows at every point (order_changes() adds the points where
# trelvana is behind, with this run's figures).
EXPLANATION = [
    "**Why the order changes.** Every hub relays what one read of the sender's socket returns to every receiver "
    "with one send() each, and a loopback send() costs about the same for 64 bytes as for a few KB: it runs the "
    "receiving side inline and wakes the reader ({send_cost} of hub CPU per send in the counted runs). So a "
    "hub's cost per delivery is its cost per send divided by the messages per read, and what decides the order is "
    "how long the chunks are. They are bounded by the messages in flight: with one in flight every read is one "
    "message and the cost per send decides, and ncat, which makes four fcntl() calls around every send (F_GETFL "
    "and F_SETFL to make the socket blocking, then to undo it) and a select() over every descriptor per round, "
    "comes last. trelvana and the ceiling read the sender again as soon as a round of sends ends, so the window "
    "settles into two halves, one being sent while the other waits: about W/2 messages per read. ncat's next read "
    "comes later (its round ends in a select() over all 1001 descriptors, which is where we place the gap; the "
    "counts show its effect, not its cause), and at 1000 receivers and 16 in flight the whole refill of the "
    "window is waiting by then: W messages per read, half the sends per delivery, which outweighs "
    "its extra calls (its CPU time per delivery is lower there too). At 100 receivers its select() is short and "
    "it reads half windows like the others; at 1000 receivers and 64 in flight it gets part of the way and no "
    "longer makes up for its extra calls; at 256 every hub reads long chunks and the cost per send decides again "
    "(the table above has each figure). The receivers' reads carry as many messages as the hub's reads (the last "
    "column): each send arrives as one read, so what the hub's chunking saves, it saves the receivers too.",
    "",
    "An independent harness measured ncat ahead of trelvana at 1000 receivers and 64 in flight (7.9 M against 5.6 "
    "M deliveries/s). Here the same reversal shows at 16 in flight and not at 64: where it begins depends on how "
    "fast a harness's senders refill the window compared with the gap between a hub's rounds, so a harness with a "
    "slower refill (or a different notion of in flight) reaches the whole-window regime at a larger window. The "
    "mechanism, whole windows per read against half windows, is the one the counts show.",
    "",
    "**trelvana against the ceiling.** The same chunk lengths and the same sends; per read trelvana makes two "
    "calls more than the ceiling: Qt's poll() on the epoll descriptor before the hub's epoll_wait() "
    "(`hub/EventPoller.cpp`, `EventPoller::dispatch`, driven by its QSocketNotifier), and ioctl(FIONREAD) before "
    "recv() (`hub/TServerClientWinSocket.cpp`, `ReceiveText`). With one message in flight that is two calls "
    "more per 100 or 1000 sends, each of them far cheaper than a send, so it sets no order here. No change to the hub follows from these counts; a hub that wanted longer chunks at middle "
    "windows would have to delay its reads (SO_RCVLOWAT or a short timer), trading away latency, which the "
    "latency cases measure.",
]


def median_of(r, case, hub, key):
    """The median of a figure over the repetitions, or None."""
    values = r.timed(case, hub, key)
    return statistics.median(values) if values else None


def cpu_us(r, case, hub):
    """The hub's CPU µs per delivery: results of the earlier TLS tool say it in µs, trelvana_loadgen in ns."""
    us = median_of(r, case, hub, "hub_cpu_us_per_delivery")
    ns = median_of(r, case, hub, "hub_cpu_ns_per_delivery")
    return us if us is not None else (ns / 1000 if ns is not None else None)


def shown(v, fmt):
    return fmt(v) if v is not None else "-"


def against_baseline(r, hub, baseline, how, rows):
    """A door's compact table of this build's hub against the baseline's, where the results hold the
    baseline's runs; rows: (label, case, key, fmt), key "cpu" for the hub's CPU µs per delivery."""
    if not any(row["hub"] == baseline for row in r.rows):
        return []
    lines = ["### This build against the baseline", "",
             f"The baseline is `{r.context.get('baseline') or '?'}`, {how}.", "",
             "| | this build | baseline | this ÷ baseline |", "|---|---:|---:|---:|"]
    for label, case, key, fmt in rows:
        a, b = (cpu_us(r, case, h) if key == "cpu" else median_of(r, case, h, key) for h in (hub, baseline))
        lines.append(f"| {label} | {shown(a, fmt)} | {shown(b, fmt)} | {ratio(a, b)} |")
    return lines + [""]


def ran_at(r):
    return f"{r.context.get('date', '?')}, {r.context.get('reps', '?')} repetition(s), medians"


def tls_section(r):
    hubs = ["trelvana_plain", "trelvana_tls", "ncat_tls"]
    fanouts = sorted((int(case[6:]), case) for case in {row["case"] for row in r.rows} if case.startswith("fanout"))
    lines = ["## TLS (`bench/tls/run.sh`)", "",
             f"`{r.context.get('command', 'bash bench/tls/run.sh')}`, {ran_at(r)}: trelvana_loadgen against "
             f"trelvana's plain listener, its TLS listener and `ncat --broker --ssl` ({r.context.get('ncat') or '?'}), "
             "a fresh hub each run, the three in turn within each repetition. One sender, "
             f"{r.context.get('size', '64')}-byte messages, {r.context.get('window', '?')} in flight per receiver on "
             "average; a delivery is a message whole at a receiver. A throwaway self-signed RSA 2048 certificate; "
             f"TLS 1.3 with the libraries' default ciphers; kernel TLS {r.context.get('ktls', '?')}. Handshakes: "
             f"{r.context.get('handshake_seconds', '?')} s of full, then of resumed (TLS 1.3 tickets) handshakes "
             "from 4 processes.", "",
             "| | receivers | trelvana plain | trelvana TLS | ncat TLS | TLS ÷ ncat | TLS ÷ plain |",
             "|---|---:|---:|---:|---:|---:|---:|"]

    def row(label, case, receivers, key, fmt, ratios=True):
        p, t, n = (cpu_us(r, case, h) if key == "cpu" else median_of(r, case, h, key) for h in hubs)
        tn = ratio(t, n) if ratios else ""
        tp = ratio(t, p) if ratios else ""
        lines.append(f"| {label} | {receivers} | {fmt(p) if p is not None else '-'} | "
                     f"{fmt(t) if t is not None else '-'} | {fmt(n) if n is not None else '-'} | {tn} | {tp} |")

    for receivers, case in fanouts:
        row("deliveries/s", case, receivers, "deliveries_per_s", fmt_int)
    for receivers, case in fanouts:
        row("hub CPU µs/delivery", case, receivers, "cpu", fmt2)
    row("full handshakes/s", "handshakes_full", "", "handshakes_per_s", fmt_int)
    row("resumed handshakes/s", "handshakes_resumed", "", "handshakes_per_s", fmt_int)
    row("not resumed (of the resumed runs)", "handshakes_resumed", "", "not_resumed", fmt_int, ratios=False)
    lines.append("")
    lines += against_baseline(
        r, "trelvana_tls", "baseline_tls", "started exactly as this build's TLS hub is (`--tls-port`, the same "
        "certificate), taking its turn in the same rotation, in the fan-out and the handshakes",
        [(f"deliveries/s, {n} receivers", case, "deliveries_per_s", fmt_int) for n, case in fanouts]
        + [(f"hub CPU µs/delivery, {n} receivers", case, "cpu", fmt2) for n, case in fanouts]
        + [("full handshakes/s", "handshakes_full", "handshakes_per_s", fmt_int),
           ("resumed handshakes/s", "handshakes_resumed", "handshakes_per_s", fmt_int)])
    return lines + failures(r)


def web_section(r):
    fanouts = sorted((int(case[6:]), case) for case in {row["case"] for row in r.rows} if case.startswith("fanout"))
    lines = ["## WebSocket (`bench/web/run.sh`)", "",
             f"`{r.context.get('command', 'bash bench/web/run.sh')}`, {ran_at(r)}: trelvana_loadgen with `--ws` "
             "against the web listener (`/ws`) and without against the plain listener of one hub binary started "
             "with both, the two in turn within each repetition; the same load as the TLS rows "
             f"({r.context.get('size', '64')}-byte messages, {r.context.get('window', '?')} in flight). A WebSocket "
             "delivery is one message whole at a receiver; its frame header is not counted.", "",
             "| receivers | plain deliveries/s | WebSocket deliveries/s | WebSocket ÷ plain "
             "| hub CPU µs/delivery, plain / WebSocket |",
             "|---:|---:|---:|---:|---|"]
    for receivers, case in fanouts:
        p, w = (median_of(r, case, h, "deliveries_per_s") for h in ("trelvana_plain", "trelvana_ws"))
        cp, cw = (cpu_us(r, case, h) for h in ("trelvana_plain", "trelvana_ws"))
        lines.append(f"| {receivers} | {fmt_int(p) if p else '-'} | {fmt_int(w) if w else '-'} | {ratio(w, p)} | "
                     f"{fmt2(cp) if cp else '-'} / {fmt2(cw) if cw else '-'} |")
    lines.append("")
    lines += against_baseline(
        r, "trelvana_ws", "baseline_ws", "started exactly as this build is (both ports) and measured through its "
        "WebSocket, taking its turn in the same rotation",
        [(f"WebSocket deliveries/s, {n} receivers", case, "deliveries_per_s", fmt_int) for n, case in fanouts]
        + [(f"hub CPU µs/delivery, {n} receivers", case, "cpu", fmt2) for n, case in fanouts])
    return lines + failures(r)


def liveness_section(r):
    lines = ["## Room liveness (`bench/liveness/run.sh`)", "",
             f"`{r.context.get('command', 'bash bench/liveness/run.sh')}`, {r.context.get('date', '?')}, one run "
             "each: every attack of `bench/liveness/attack.py` (and a history swarm of `trelvana_loadgen --amplification`, and "
             "a flood of TLS handshakes begun and left) against a fresh hub, headless and in its window "
             "(`QT_QPA_PLATFORM=offscreen`), beside a talker that sends a 10-byte line every 50 ms and times its "
             "echo (ms, lower is better). *What the hub cut* is the hub's own count, from its status line.", "",
             "| setup | hub | echo p50 | p99 | max | what the hub cut | what the clients saw |",
             "|---|---|---:|---:|---:|---|---|"]
    modes = []
    for row in r.rows:
        if row["hub"] not in modes:
            modes.append(row["hub"])
    for setup in r.lists.get("setup", []):
        for mode in modes:
            if not any(row["case"] == setup and row["hub"] == mode for row in r.rows):
                continue
            said = r.text(setup, mode, "said")
            seen = said.split(";", 1)[1].strip() if ";" in said else said
            fail = r.text(setup, mode, "fail")
            p50, p99, most = (median_of(r, setup, mode, k) for k in ("p50", "p99", "max"))
            lines.append(f"| {setup} | {mode} | {fmt1(p50) if p50 is not None else 'fail'} | "
                         f"{fmt1(p99) if p99 is not None else '-'} | {fmt1(most) if most is not None else '-'} | "
                         f"{r.text(setup, mode, 'cuts') or '-'} | {(fail or seen).replace('|', '/')} |")
    lines.append("")
    lines += against_baseline(
        r, "headless", "baseline", "started exactly as the headless hub is, one run of each setup right "
        "before or after the headless one (which goes first alternating from one setup to the next)",
        [(f"{setup}, echo p99 ms", setup, "p99", fmt1) for setup in r.lists.get("setup", [])
         if any(row["case"] == setup and row["hub"] == "baseline" for row in r.rows)])
    return lines + failures(r)


def fmt_count(text):
    """A count from a context row, with its thousands marked; '?' if absent."""
    return fmt_int(float(text)) if is_figure(text or "") else "?"


def resume_section(r):
    c = r.context
    lines = ["## Reconnect storm (`bench/resume/run.sh`)", "",
             f"`{c.get('command', 'bash bench/resume/run.sh')}`, {ran_at(r)}: `trelvana_loadgen --storm` against a "
             f"fresh hub each run. {fmt_count(c.get('pages'))} pages of the `trelvana.v1` subprotocol join at `/ws`, "
             f"note their epoch and position and go; {fmt_count(c.get('behind'))} chunks later all come back at once with "
             "`?epoch=&after=`, each replay checked position by position and byte by byte, and the seam to the live "
             "relay after it. In the room meanwhile: a talker sending a line every 20 ms and timing its echo, "
             f"{c.get('readers', '?')} fast readers (plain clients reading all that arrives) and a stream of "
             f"{c.get('stream', '?')} 64-byte lines a second to them, the same pace in {c.get('quiet', '?')} s of quiet "
             "before the storm and in the storm. *All live*: from the storm's start until every page had its whole "
             "replay (when some were not resumed, until the last of those that were); *every 101*: until every page "
             "had its upgrade's answer; *replay deliveries/s*: the chunks replayed over the time until all were live. "
             "The readers' rate is bytes a second in the storm over the same in the quiet (at a fixed pace, 1.0 is "
             "all of it). The hub's RSS is sampled every 10 ms; *what the hub said* is its status line (SIGUSR1) "
             "after the run, its count of the clients it refused or cut since it started. The goals: every page "
             "resumed, the talker's p99 under 200 ms, the readers at 0.5 or more.", "",
             "| hub | resumed | not resumed | all live (s) | every 101 (s) | replay deliveries/s "
             "| talker p50 / p99 (ms) | quiet p50 / p99 (ms) | readers' rate, storm ÷ quiet "
             "| hub RSS before / peak (MiB) | what the hub said |",
             "|---|---:|---:|---:|---:|---:|---|---|---:|---|---|"]
    names = {"trelvana": f"trelvana ({c.get('hub_threads', '?')} threads)", "trelvana_t1": "trelvana, 1 thread"}
    for hub, label in names.items():
        if not any(row["hub"] == hub for row in r.rows):
            continue

        def m(key, fmt):
            v = median_of(r, "storm", hub, key)
            return fmt(v) if v is not None else "-"

        if median_of(r, "storm", hub, "live_s") is None:
            lines.append(f"| {label} | fail: {r.why('storm', hub) or '?'} | | | | | | | | | |")
            continue
        lines.append(f"| {label} | {m('resumed', fmt_int)} of {m('pages', fmt_int)} | {m('not_resumed', fmt_int)} "
                     f"| {m('live_s', fmt2)} | {m('upgraded_s', fmt2)} | {m('replay_per_s', fmt_int)} "
                     f"| {m('talker_p50_ms', fmt1)} / {m('talker_p99_ms', fmt1)} "
                     f"| {m('quiet_p50_ms', fmt1)} / {m('quiet_p99_ms', fmt1)} | {m('reader_ratio', fmt2)} "
                     f"| {m('hub_rss_before_mib', fmt_int)} / {m('hub_rss_peak_mib', fmt_int)} "
                     f"| {(r.text('storm', hub, 'hub_said') or '-').replace('|', '/')} |")
    return lines + [""] + failures(r)


def cluster_section(path):
    spec = importlib.util.spec_from_file_location("cluster_render", os.path.join(HERE, "cluster", "render.py"))
    render = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(render)
    baseline = Results(path).context.get("baseline")
    against = (f" The rooms of 1 and 4 hubs ran once more with the baseline `{baseline}` for every hub, in the "
               "same rotation; their ÷ room of 1 is against the baseline's own room of 1." if baseline else "")
    return ["## Cluster: one room over NATS JetStream (`bench/cluster/run.sh`)", "",
            "The same load on one hub and on rooms of 1, 2 and 4 hubs joined by `--cluster` to one "
            "`nats-server -js`, each hub on one I/O thread (`--threads 1`) with its share of the receivers."
            + against, "", render.render(path)]


def failures(r):
    failed = [row for row in r.rows if row["key"] == "fail"]
    if not failed and not r.notes:
        return []
    return ([f"- failed: {row['hub']} {row['case']} (repetition {row['rep']}): {row['value'].replace('_', ' ')}"
             for row in failed] + [f"- note: {n}" for n in r.notes] + [""])


SECTIONS = {"tls": tls_section, "web": web_section, "resume": resume_section, "liveness": liveness_section}
FILES = [("plain", "results.csv"), ("tls", "tls.csv"), ("web", "web.csv"), ("resume", "resume.csv"),
         ("liveness", "liveness.csv"), ("cluster", "cluster.csv")]
DOORS = {"plain": "the plain door, threads, yardsticks, history, window", "tls": "TLS", "web": "WebSocket",
         "resume": "reconnect storm",
         "liveness": "room liveness", "cluster": "cluster over NATS"}


def section(name, path):
    """One harness's part of the report, from its results file, as lines."""
    if name == "cluster":
        return cluster_section(path)
    r = Results(path)
    if name == "plain":
        return Report(r).render() + Report(r).individual_runs()
    return SECTIONS[name](r)


def document(found, notes):
    """docs/bench.md: a header naming each part's run, every part, then the notes written by hand."""
    lines = ["# Benchmarks", "",
             "Rendered by `bench/report.py` from one run of `make bench` (`bash bench/all.sh`): every door's "
             "harness in turn, each writing its results file into the build directory's `bench/`; "
             "`make bench-report` renders this page again from them. All traffic is on 127.0.0.1, and the load "
             "generators share the machine with the hubs (and, while this ran, with other engineers' builds and "
             "tests), so absolute figures vary from run to run: compare the ratios, taken within one run with "
             "the hubs alternating in a rotating order. The sections after \"Written by hand\" come from "
             "`docs/bench-notes.md`, which no run rewrites.", "",
             "| part | run | took | command |", "|---|---|---:|---|"]
    for name, r in found.items():
        if r is None:
            lines.append(f"| {DOORS[name]} | not run | | |")
            continue
        c = r.context
        seconds = int(c.get("seconds") or 0)
        lines.append(f"| {DOORS[name]} | {c.get('date', '?')}, {c.get('cores', '?')} cores "
                     f"({c.get('cpu') or '?'}), Linux {c.get('kernel', '?')}, tree {c.get('tree') or '?'} "
                     f"| {seconds // 60} min {seconds % 60} s | `{c.get('command', '?')}` |")
    lines += ["", "![throughput and latency against receivers, per hub and per door](bench.png)", ""]
    for name, r in found.items():
        if r is None:
            continue
        if name == "plain":
            lines += Report(r).render()
        elif name == "cluster":
            lines += cluster_section(r.path)
        else:
            lines += SECTIONS[name](r)
    if found.get("plain"):
        lines += Report(found["plain"]).individual_runs()
    lines += ["", "# Written by hand", "", notes.rstrip("\n")]
    return "\n".join(lines) + "\n"


def panels(found):
    """The picture's panels (see picture.draw), from the same results."""
    out = []
    plain = found.get("plain")
    if plain:
        names = {"trelvana": "trelvana", "trelvana_t1": "trelvana, 1 thread", "lean-mt": "lean-mt",
                 "ceiling": "ceiling", "ncat": "ncat --broker"}
        fans = [(spec["receivers"], case) for case, spec in plain.cases.items()
                if spec["kind"] == "tp" and spec["senders"] == 1 and case.startswith("fan")]
        out.append(("Plain door: fan-out from 1 sender", "receivers", "deliveries/s", False,
                    {label: [(n, v) for n, case in fans if (v := median_of(plain, case, hub, "dps"))]
                     for hub, label in names.items()}))
        lats = [(spec["receivers"], case) for case, spec in plain.cases.items() if spec["kind"] == "lat"]
        out.append(("Latency: one message in flight (p50 solid, p99 dashed)", "receivers", "µs", True,
                    {f"{label} {key}": [(n, v) for n, case in lats if (v := median_of(plain, case, hub, key))]
                     for hub, label in names.items() for key in ("p50", "p99")}))
    doors = {}
    for name, hubs in (("tls", {"trelvana_plain": "plain", "trelvana_tls": "TLS", "ncat_tls": "ncat --broker --ssl"}),
                       ("web", {"trelvana_ws": "WebSocket"})):
        r = found.get(name)
        if not r:
            continue
        cases = sorted((int(c[6:]), c) for c in {row["case"] for row in r.rows} if c.startswith("fanout"))
        for hub, label in hubs.items():
            doors[label] = [(n, v) for n, c in cases if (v := median_of(r, c, hub, "deliveries_per_s"))]
    if doors:
        out.append(("Per door: fan-out, 16 in flight per receiver", "receivers", "deliveries/s", True, doors))
    cluster = found.get("cluster")
    if cluster:
        receivers = int(cluster.context.get("receivers") or 0)
        lines = {"room": [], "replicas": [], "plain": []}
        for entry in cluster.lists.get("config", []):
            config, mode, hubs = entry.split("|")
            v = median_of(cluster, "tp", config, "deliveries_per_s")
            if v and receivers and mode in lines and not config.startswith("baseline_"):
                lines[mode].append((receivers // int(hubs), v, f"{hubs} hub{'s' if hubs != '1' else ''}"))
        out.append((f"Cluster: {receivers} receivers over 1, 2, 4 hubs", "receivers per hub", "deliveries/s", False,
                    {"room over NATS": lines["room"], "room over 3 NATS servers, 3 replicas": lines["replicas"],
                     "1 hub, no --cluster": lines["plain"]}))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("results", help="the directory of results files (build/bench), or with --section one file")
    parser.add_argument("--out", default="docs", help="where bench.md and bench.png go (docs)")
    parser.add_argument("--notes", default=os.path.join(HERE, "..", "docs", "bench-notes.md"),
                        help="what is written by hand, included whole (docs/bench-notes.md)")
    parser.add_argument("--section", choices=[name for name, _ in FILES], help="print one part, from one file")
    parser.add_argument("--no-picture", action="store_true", help="leave bench.png alone")
    args = parser.parse_args()
    if args.section:
        print("\n".join(section(args.section, args.results)))
        return
    found = {}
    for name, file in FILES:
        path = os.path.join(args.results, file)
        found[name] = Results(path) if os.path.exists(path) else None
    if not any(found.values()):
        sys.exit(f"bench: no results files in {args.results}")
    try:
        with open(args.notes) as f:
            notes = f.read()
    except OSError as error:
        sys.exit(f"bench: the notes written by hand ({args.notes}) could not be read: {error.strerror}")
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "bench.md"), "w") as f:
        f.write(document(found, notes))
    drawn = not args.no_picture and picture.draw(panels(found), "trelvana on loopback, 64-byte messages, medians",
                                                 os.path.join(args.out, "bench.png"))
    print(f"bench: wrote {os.path.join(args.out, 'bench.md')}" + (" and bench.png" if drawn else ""), file=sys.stderr)


if __name__ == "__main__":
    main()

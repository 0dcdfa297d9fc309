"""docs/bench.png from the figures bench/report.py gathers: deliveries/s
against receivers for each hub on the plain door, for each door, and for a
room spread over hubs (against receivers per hub), and latency against
receivers. Drawn with matplotlib (Debian's python3-matplotlib); without it,
draw() says so and draws nothing.

Each series is a list of (x, y) points, or (x, y, label) for a point that
is named beside it; a panel with no points is left out.
"""

import sys

COLOURS = {
    "trelvana": "#1f77b4", "trelvana, 1 thread": "#17becf", "lean-mt": "#9467bd", "ceiling": "#7f7f7f",
    "ncat --broker": "#ff7f0e", "plain": "#1f77b4", "TLS": "#2ca02c", "WebSocket": "#d62728",
    "ncat --broker --ssl": "#ff7f0e", "room over NATS": "#2ca02c", "1 hub, no --cluster": "#1f77b4",
}


def draw(panels, title, path):
    """panels: [(heading, x label, y label, log y, {series name: [(x, y)]})]. True if drawn."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import EngFormatter, LogLocator, NullFormatter
    except ImportError:
        print("bench: no picture: matplotlib is missing (Debian: apt-get install python3-matplotlib)", file=sys.stderr)
        return False
    panels = [p for p in panels if any(points for points in p[4].values())]
    if not panels:
        print("bench: no picture: no figures to draw", file=sys.stderr)
        return False
    columns = 2 if len(panels) > 1 else 1
    rows = (len(panels) + columns - 1) // columns
    figure, axes = plt.subplots(rows, columns, figsize=(6.2 * columns, 4.2 * rows), squeeze=False)
    for ax, (heading, xlabel, ylabel, log_y, series) in zip(axes.flat, panels):
        ticks = sorted({point[0] for points in series.values() for point in points})
        for name, points in series.items():
            if not points:
                continue
            points = sorted(points)
            xs, values = [p[0] for p in points], [p[1] for p in points]
            # "NAME p50" and "NAME p99": one colour, the p99 dashed
            base, _, quantile = name.rpartition(" ")
            if quantile not in ("p50", "p99"):
                base, quantile = name, ""
            ax.plot(xs, values, marker="o", label=name, color=COLOURS.get(base),
                    linestyle="--" if quantile == "p99" else "-")
            for point in points:
                if len(point) == 3:
                    ax.annotate(point[2], point[:2], textcoords="offset points", xytext=(6, 4), fontsize=8)
        ax.set_title(heading, fontsize=10)
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        # receivers on a log scale, a tick at each point measured
        ax.set_xscale("log")
        ax.set_xticks(ticks)
        ax.xaxis.set_major_formatter(EngFormatter())
        ax.xaxis.set_minor_formatter(NullFormatter())
        if log_y:
            ax.set_yscale("log")
            ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
            ax.yaxis.set_minor_formatter(NullFormatter())
        else:
            ax.set_ylim(bottom=0)
        ax.yaxis.set_major_formatter(EngFormatter())
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    for ax in list(axes.flat)[len(panels):]:
        ax.set_visible(False)
    figure.suptitle(title, fontsize=11)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True

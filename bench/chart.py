#!/usr/bin/python3
"""Reads the results the bench scripts record (lines of
workload<TAB>proxy<TAB>metric<TAB>value, see bench/results.sh) and draws them as
one PNG, or prints them as a markdown table.

Every (workload, metric) is one bar group with a bar per proxy, its height the
proxy's figure against a baseline, so that a taller bar is always the better
proxy:
  - a throughput (MB/s) is divided by the direct line's, the client straight to
    the upstream (1.0 is as fast as no proxy at all);
  - any other rate (a metric ending in "/s") is divided by nginx's;
  - a cost (any other metric: CPU time, memory) is inverted, nginx's figure
    divided by the proxy's: 2.0 means half of what nginx spends.
Rates are drawn in the upper panel, costs in the lower one. The direct line
gets no bar (it is the ceiling, not a proxy): where rates are set against nginx,
its ratio is written under the group instead.

usage: /usr/bin/python3 bench/chart.py RESULTS PNG [--title TEXT]
       python3 bench/chart.py RESULTS --markdown
"""
import argparse
import sys
import textwrap

PROXIES = ["direct", "nginx", "haproxy", "pellix"]
BARS = ["nginx", "haproxy", "pellix"]
COLOURS = {"nginx": "#4c8c4a", "haproxy": "#3b6ea8", "pellix": "#e07b24"}


def load(path):
    # {(workload, metric): {proxy: value}}, in the order first seen; a later line
    # for the same key wins.
    results = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            parts = line.split("\t")
            if len(parts) != 4 or parts[1] not in PROXIES:
                sys.exit("%s:%d: not workload<TAB>proxy<TAB>metric<TAB>value: %r" % (path, number, line))
            workload, proxy, metric, value = parts
            try:
                results.setdefault((workload, metric), {})[proxy] = float(value)
            except ValueError:
                sys.exit("%s:%d: not a number: %r" % (path, number, value))
    return results


def is_rate(metric):
    return metric.endswith("/s")


def baseline(metric, figures):
    # The name of the figure the others are set against, or None when it is missing.
    if metric == "MB/s" and figures.get("direct"):
        return "direct"
    return "nginx" if figures.get("nginx") else None


def ratio(metric, figures, proxy):
    base = baseline(metric, figures)
    value = figures.get(proxy)
    if base is None or not value:
        return None
    if is_rate(metric):
        return value / figures[base]
    return figures[base] / value


def wrap(text, width=18):
    # Long workload and metric names on lines of their own, so that the labels of
    # neighbouring bar groups do not run into each other.
    return textwrap.fill(text, width, break_long_words=False)


def label(metric, figures):
    base = baseline(metric, figures)
    if not is_rate(metric):
        return "%s\n(%s / proxy)" % (wrap(metric), base)
    text = "%s\n(x %s)" % (wrap(metric), base)
    direct = ratio(metric, figures, "direct")
    if base != "direct" and direct is not None:
        text += "\ndirect: %.2f" % direct
    return text


def markdown(results):
    print("| workload | metric | " + " | ".join(PROXIES) + " | pellix vs baseline |")
    print("|---|---|" + "---:|" * (len(PROXIES) + 1))
    for (workload, metric), figures in results.items():
        cells = []
        for p in PROXIES:
            v = figures.get(p)
            cells.append("-" if v is None else ("%.0f" % v if v >= 100 else "%.3g" % v))
        r = ratio(metric, figures, "pellix")
        base = baseline(metric, figures)
        if r is None:
            versus = "-"
        elif is_rate(metric):
            versus = "%.2fx %s" % (r, base)
        else:
            versus = "%.2fx less than %s" % (r, base) if r >= 1 else "%.2fx more than %s" % (1 / r, base)
        print("| %s | %s | %s | %s |" % (workload, metric, " | ".join(cells), versus))


def draw(results, png, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [
        ("rates: x direct for MB/s, x nginx for the others (higher is better)",
         [k for k in results if is_rate(k[1])]),
        ("costs, inverted: nginx's figure / the proxy's (higher is less CPU or memory)",
         [k for k in results if not is_rate(k[1])]),
    ]
    panels = [(t, keys) for t, keys in panels if keys]
    if not panels:
        sys.exit("no results to draw")
    width = max(len(keys) for _, keys in panels)
    fig, axes = plt.subplots(len(panels), 1, figsize=(max(8, 1.25 * width + 2), 5 * len(panels)), squeeze=False)
    bar = 0.8 / len(BARS)
    for ax, (panel_title, keys) in zip(axes[:, 0], panels):
        top = 1.0
        for i, proxy in enumerate(BARS):
            xs, ys = [], []
            for x, key in enumerate(keys):
                r = ratio(key[1], results[key], proxy)
                if r is not None:
                    xs.append(x + (i - (len(BARS) - 1) / 2) * bar)
                    ys.append(r)
            if not xs:
                continue
            top = max(top, max(ys))
            bars = ax.bar(xs, ys, bar, label=proxy, color=COLOURS[proxy],
                          edgecolor="black" if proxy == "pellix" else "none", linewidth=0.8)
            ax.bar_label(bars, labels=["%.2f" % y for y in ys], fontsize=7, padding=1,
                         fontweight="bold" if proxy == "pellix" else "normal")
        ax.axhline(1.0, color="black", linewidth=0.6, linestyle="--")
        ax.set_xticks(range(len(keys)))
        ax.set_xticklabels(["%s\n%s" % (wrap(w), label(m, results[(w, m)])) for w, m in keys], fontsize=7)
        ax.set_ylim(0, top * 1.15)
        ax.set_ylabel("ratio")
        ax.set_title(panel_title, fontsize=10)
        ax.legend(fontsize=8, ncol=len(BARS), loc="upper left")
    if title:
        fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(png, dpi=110)


def main():
    p = argparse.ArgumentParser(description="Draws or tabulates the bench scripts' results.")
    p.add_argument("results")
    p.add_argument("png", nargs="?")
    p.add_argument("--title", default="")
    p.add_argument("--markdown", action="store_true", help="print a markdown table instead of drawing")
    a = p.parse_args()
    results = load(a.results)
    if a.markdown:
        markdown(results)
    elif a.png:
        draw(results, a.png, a.title)
    else:
        p.error("name a PNG to write, or --markdown")


if __name__ == "__main__":
    main()

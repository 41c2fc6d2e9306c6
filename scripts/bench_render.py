#!/usr/bin/env python3
"""BENCHMARKS.md from the figures of one `./run bench`.

    bench_render.py collect WORK --out DATA.json --quick 0|1 --build-dir DIR
                    --load-before "L1 L5 L15" --load-after "L1 L5 L15"
    bench_render.py render DATA.json [--text-dir bench] > BENCHMARKS.md

collect gathers what the bench programs and scripts/bench.sh left in WORK
(build/linux-release/bench-results) into one data file, with the facts of the
machine it ran on:
  link.md, rt.md         torvane_bench_link's tables (its suite and the run
                         at real-time priority)
  jack.tsv, wine.tsv, web.tsv
                         scripts/bench.sh's records of the JACK, Wine and browser runs
  jack-table.md          torvane_bench_link jack's table, a row per run
  functions.md           torvane_bench_functions' ratio tables
  functions.txt/.json    Google Benchmark's console output and JSON report
render writes the Markdown from that file alone (and the fixed text of
bench/method.md and bench/fixes.md), so a kept data file renders again.
"""

import argparse
import json
import os
import subprocess
import sys
from datetime import datetime, timezone

WINE_PATHS = {
    "wine": "torvane.exe under Wine: WinMM, Wine's ALSA MIDI driver, with-jack-seq",
    "native-alsa": "torvane (Linux): RtMidi's ALSA backend, with-jack-seq",
    "native-jack": "torvane (Linux): our JACK ports (--midi=jack)",
}


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def read_records(path):
    """[[kind, field...]] of a file of tab-separated records."""
    return [line.rstrip("\n").split("\t") for line in read_text(path).splitlines() if line.strip()]


def command_output(args, root):
    try:
        out = subprocess.run(args, cwd=root, capture_output=True, text=True, check=False)
    except OSError:
        return None
    return out


def machine(root):
    cpu = ""
    for line in read_text("/proc/cpuinfo").splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    mem_kib = 0
    for line in read_text("/proc/meminfo").splitlines():
        if line.startswith("MemTotal"):
            mem_kib = int(line.split()[1])
    uname = os.uname()
    nproc = command_output(["nproc"], root)
    compiler = command_output(["c++", "--version"], root)
    commit = command_output(["git", "-C", root, "rev-parse", "--short", "HEAD"], root)
    clean = command_output(["git", "-C", root, "diff", "--quiet", "HEAD"], root)
    return {
        "cpu": cpu or "unknown",
        "cores": int(nproc.stdout.strip()) if nproc and nproc.returncode == 0 else os.cpu_count(),
        "kernel": f"{uname.sysname} {uname.release}",
        "arch": uname.machine,
        "memory_gib": mem_kib / 1048576,
        "compiler": compiler.stdout.splitlines()[0] if compiler and compiler.stdout else "",
        "commit": commit.stdout.strip() if commit and commit.returncode == 0 else "unknown",
        "uncommitted_changes": bool(clean and clean.returncode != 0),
        "date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def section(records):
    """The records of one JACK or Wine section as a dict."""
    out = {"not_measured": None, "notes": [], "setup": None, "runs": []}
    for rec in records:
        kind = rec[0]
        if kind == "not_measured" and out["not_measured"] is None:
            out["not_measured"] = rec[1] if len(rec) > 1 else ""
        elif kind == "note":
            out["notes"].append(rec[1] if len(rec) > 1 else "")
        elif kind == "setup":
            out["setup"] = {"period": int(rec[1]), "rate": int(rec[2]), "payload": int(rec[3])}
        elif kind == "run":
            run = {"path": rec[1], "ms_per_block": float(rec[2]), "blocks": int(rec[3] or 0)}
            if len(rec) > 4 and rec[4]:
                run["period"] = int(rec[4])
            out["runs"].append(run)
    return out


def collect(args):
    work = args.work
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    jack = section(read_records(os.path.join(work, "jack.tsv")))
    jack["table"] = read_text(os.path.join(work, "jack-table.md"))
    functions_json = read_text(os.path.join(work, "functions.json"))
    data = {
        "quick": args.quick == "1",
        "build_dir": args.build_dir,
        "machine": machine(root),
        "load_before": args.load_before,
        "load_after": args.load_after,
        "link": read_text(os.path.join(work, "link.md")),
        "realtime": read_text(os.path.join(work, "rt.md")),
        "jack": jack,
        "wine": section(read_records(os.path.join(work, "wine.tsv"))),
        "web": section(read_records(os.path.join(work, "web.tsv"))),
        "functions": {
            "tables": read_text(os.path.join(work, "functions.md")),
            "console": read_text(os.path.join(work, "functions.txt")),
            "report": json.loads(functions_json) if functions_json.strip() else None,
        },
    }
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, ensure_ascii=False)
        f.write("\n")
    return 0


def busy(load):
    """A run is not judged when the 1-minute load average was above 1.5."""
    try:
        return float(load.split()[0]) > 1.5
    except (IndexError, ValueError):
        return False


def median(values):
    ordered = sorted(values)
    return ordered[(len(ordered) + 1) // 2 - 1]


def wine_rows(wine):
    setup = wine["setup"]
    two_periods = 2000 * setup["period"] / setup["rate"]
    rows = []
    for path, label in WINE_PATHS.items():
        runs = [r for r in wine["runs"] if r["path"] == path]
        if not runs:
            continue
        figures = sorted(r["ms_per_block"] for r in runs)
        middle = median(figures)
        rows.append(f"| {label} | {setup['period']} | {setup['payload']} B | {runs[-1]['blocks']} | "
                    f"{len(figures)} | {middle:.2f} ms | {figures[0]:.2f} – {figures[-1]:.2f} ms | "
                    f"{two_periods:.2f} ms | {middle / two_periods:.2f} |")
    return rows


def web_rows(web):
    """A row per JACK period: the native tool and the page, per block, and their ratio."""
    setup = web["setup"]
    rows = []
    for period in sorted({r["period"] for r in web["runs"] if "period" in r}):
        one_period = 1000 * period / setup["rate"]
        native = [r["ms_per_block"] for r in web["runs"] if r.get("period") == period and r["path"] == "native-alsa"]
        browser = [r["ms_per_block"] for r in web["runs"] if r.get("period") == period and r["path"] == "browser"]
        blocks = next((r["blocks"] for r in web["runs"] if r.get("period") == period), 0)
        cell = lambda figures: (f"{median(figures):.2f} ms ({min(figures):.2f} – {max(figures):.2f}, "
                                f"{len(figures)} runs)" if figures else "–")
        in_periods = f"{median(browser) / one_period:.2f}" if browser else "–"
        met = ("yes" if median(browser) <= 2 * one_period else "**no**") if browser else "–"
        ratio = f"{median(browser) / median(native):.2f}" if browser and native else "–"
        rows.append(f"| {period} ({one_period:.2f} ms) | {setup['payload']} B | {blocks} | {cell(native)} | "
                    f"{cell(browser)} | {in_periods} | {met} | {ratio} |")
    return rows


def table_section(out, section, header, rows):
    """A section's table (header, its rows, its notes), or why it has none."""
    if section["not_measured"] is not None:
        out.append(f"Not measured: {section['not_measured']}")
        return
    out.extend(header)
    if section["setup"]:
        out.extend(rows(section))
    out.extend(f"- {note}" for note in section["notes"])


def render(args):
    with open(args.data, encoding="utf-8") as f:
        d = json.load(f)
    m = d["machine"]
    out = []
    w = out.append
    quick = " quick (small sizes: figures for checking, not for quoting)" if d["quick"] else ""
    w("# Benchmarks\n")
    w(f"Written by `./run bench`{quick}; every figure below comes from that run.\n")
    w("## Machine\n")
    w(f"- CPU: {m['cpu']}, {m['cores']} cores available (nproc)")
    w(f"- Kernel: {m['kernel']}, {m['arch']}")
    w(f"- Memory: {m['memory_gib']:.1f} GiB")
    w(f"- Compiler: {m['compiler']}")
    w(f"- Commit: {m['commit']}{' (with uncommitted changes in the tree)' if m['uncommitted_changes'] else ''}")
    w(f"- Date: {m['date']}")
    w(f"- Load average (1, 5, 15 min) before the run: {d['load_before']}; after: {d['load_after']}. This machine")
    w("  is shared with other builds and tests; see the method for what that does to the figures.")
    if busy(d["load_before"]) or busy(d["load_after"]):
        w("- **Not judged:** the 1-minute load average was above 1.5 before or after the run, so the")
        w("  figures below show the machine's other work as much as the tool's; run again when it is quiet.")
    w("")
    w(read_text(os.path.join(args.text_dir, "method.md")))
    w("## Figures\n")
    text = d["link"] + d["realtime"]
    if text:
        w(text.removesuffix("\n"))

    w("### Over JACK (real ports) against torvane-devsim\n")
    jack = d["jack"]
    if jack["not_measured"] is not None:
        w(f"Not measured: {jack['not_measured']}")
    else:
        if jack["table"]:
            w(jack["table"].removesuffix("\n"))
        for note in jack["notes"]:
            w(f"- {note}")
    w("")
    w("### Over Wine's WinMM to JACK against torvane-devsim\n")
    w("The Windows console tool as users run it under Wine (packed, reading itself), and beside it the")
    w("native tool, on one jackd of the run's own with one firmware. The device measures every run")
    w("alike, from the start message to the last block. torvane-devsim answers in the JACK cycle that")
    w("brought the block, so a path that adds no latency of its own comes to about one period a block;")
    w("two periods is what one more cycle on the way costs.\n")
    table_section(out, d["wine"], [
        "| Path | JACK period | Payload | Blocks | Runs | Per block (median) | min – max | Two periods | Ratio |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|"], wine_rows)
    w("")
    w("### The browser page against the native tool, over the ALSA sequencer on JACK\n")
    w("The page (the web preset's site) in Debian's headless Chromium and the native `torvane --midi=alsa`,")
    w("both under with-jack-seq on one real-time jackd of the run's own, with one firmware and the same")
    w("device, which measures every run alike: time per block, from the start message to the last block.")
    w("A block cannot take less than one JACK period; Chromium passes every message between the page and")
    w("its browser process, so the goal is at most two periods a block (one missed cycle would double it).\n")
    web = d.get("web", {"not_measured": "not run (a report from before the page existed)"})
    table_section(out, web, [
        "| JACK period | Payload | Blocks | Native, per block (median) | Browser, per block (median) | "
        "Browser in periods | At most 2 periods | Browser / native |",
        "|---|---:|---:|---:|---:|---:|---|---:|"], web_rows)
    w("")
    w("### Loading and packing (Google Benchmark, median of 5 repetitions, CPU time)\n")
    w(d["functions"]["tables"])
    w("Google Benchmark's own output:\n")
    w("```")
    console = [l for l in d["functions"]["console"].splitlines() if not l.startswith("***")]
    out.extend(console)
    w("```\n")
    w(read_text(os.path.join(args.text_dir, "fixes.md")))
    b = d["build_dir"]
    w("## Repeating the figures\n")
    w("```sh")
    w("./run bench            # builds linux-release, runs everything, rewrites BENCHMARKS.md (about 10 min)")
    w("./run bench quick      # small sizes, about a minute: checks that everything runs")
    w(f"{b}/bin/torvane_bench_link transfer --link=usb --payload=1048576 --runs=3 [--plain-poll]")
    w(f"{b}/bin/torvane_bench_link discovery --device=application --runs=3")
    w(f"{b}/bin/torvane_bench_link memory")
    w(f"{b}/bin/torvane_bench_functions --benchmark_filter=Pack")
    w("```")
    sys.stdout.write("\n".join(out) + "\n")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("collect")
    c.add_argument("work")
    c.add_argument("--out", required=True)
    c.add_argument("--quick", default="0")
    c.add_argument("--build-dir", required=True)
    c.add_argument("--load-before", default="")
    c.add_argument("--load-after", default="")
    r = sub.add_parser("render")
    r.add_argument("data")
    r.add_argument("--text-dir", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "bench"))
    args = parser.parse_args()
    return collect(args) if args.command == "collect" else render(args)


if __name__ == "__main__":
    sys.exit(main())

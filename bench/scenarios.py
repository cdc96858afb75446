#!/usr/bin/env python3
"""scenarios.py -- the fan-out scenarios against the daemon and the two peers, one run,
then the replay scenarios against the daemon alone.

Starts each system fresh for each scenario (server pinned to one core, the load tool to the
other), runs build/bench/tarnwheel-load against it, and writes the results table into the
"Fan-out scenarios" section of docs/benchmarks.md and the plot docs/benchmarks-fanout.png.
Raw results (one JSON line per run) go to build/bench-fanout.jsonl; a run of some scenarios
only (--only, --systems) replaces just their lines there, so the table keeps the others.

Before/after: `--server OLD_BINARY` runs an older daemon build and keeps its results apart
(build/bench-fanout-other.jsonl, docs untouched); `--compare OLD.jsonl` then prints the
daemon's rows of both result files side by side.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
LOAD = os.path.join(BUILD, "bench", "tarnwheel-load")
SERVER = os.path.join(BUILD, "server", "tarnwheel-server")
SERVER_BINARY = SERVER
DICT = os.path.join(ROOT, "server", "data", "tarnwheel.dict")
PEERS = os.path.join(ROOT, "bench", "peers")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from ports import free_port  # noqa: E402

RARE = "com.example.graph.block"  # about 2% of the corpus

SYSTEMS = ["tarnwheel", "uws", "ws"]
# name, description, subscribers, query, rate, systems, extra load-tool arguments
SCENARIOS = [
    ("S1", "1 plain subscriber, max rate", 1, "", "max", SYSTEMS, []),
    ("S2", "100 plain subscribers, max rate", 100, "", "max", SYSTEMS, []),
    ("S3", "100 compressed subscribers, max rate", 100, "compress=true", "max", ["tarnwheel"], []),
    ("S4", f"1,000 subscribers filtering {RARE}", 1000, f"wantedCollections={RARE}", "max", SYSTEMS, []),
    ("S4-500", f"500 subscribers filtering {RARE}", 500, f"wantedCollections={RARE}", "max", ["tarnwheel", "uws"], []),
    ("S5", "100 plain subscribers at 2,000 events/s", 100, "", "2000", SYSTEMS, ["--sample", "4"]),
    ("S6", "10,000 idle subscribers", 10000, "", "max", SYSTEMS, ["--no-traffic"]),
    # Filtered fan-out as relays see it: each subscriber follows 3 accounts (one of the 100
    # most active, two drawn by activity), beside 10 unfiltered subscribers.
    ("S7-2k", "2,000 subscribers wanting 3 DIDs + 10 unfiltered, 2,000 events/s", 2000, "", "2000",
     ["tarnwheel", "uws"], ["--dids-per-subscriber", "3", "--plain-subscribers", "10", "--sample", "1"]),
    # S7-2k with subscribers that talk back (tarnwheel only: the peers read nothing from their
    # subscribers). "-on" switches the channel on and changes nothing, so that the cost of the
    # switch itself shows; "-chg" has a tenth of the filtered subscribers send a new filter
    # each second (3 DIDs drawn as the first ones; every other one also wanting the prefix
    # com.example.feed.*, about 3/4 of the events, so that deliveries stay comparable).
    ("S7-2k-on", "S7-2k with subscriber messages on, no filter changes", 2000, "", "2000",
     ["tarnwheel"], ["--dids-per-subscriber", "3", "--plain-subscribers", "10", "--sample", "1"]),
    ("S7-2k-chg", "S7-2k with 10% of the filtered subscribers changing filters each second, half with a collection prefix",
     2000, "", "2000", ["tarnwheel"],
     ["--dids-per-subscriber", "3", "--plain-subscribers", "10", "--sample", "1", "--change-filters-fraction", "0.1",
      "--change-every", "1", "--prefix-fraction", "0.5", "--prefix", "com.example.feed.*"]),
    ("S7-10k", "10,000 subscribers wanting 3 DIDs + 10 unfiltered, 2,000 events/s", 10000, "", "2000",
     ["tarnwheel", "uws"], ["--dids-per-subscriber", "3", "--plain-subscribers", "10", "--sample", "1"]),
]
# Lines added to the daemon's [server] section for a scenario (none for the others).
SERVER_LINES = {
    "S7-2k-on": "subscriber_messages = true\n",
    "S7-2k-chg": "subscriber_messages = true\n",
}


def selected(name, only):
    """Whether scenario `name` is among `only` ("S7" selects every S7 row, "S7-2k" also its -on
    and -chg variants)."""
    return only is None or any(name == o or name.startswith(o + "-") for o in only)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def pinned(cpu, argv):
    if shutil.which("taskset") and os.cpu_count() and os.cpu_count() >= 2:
        return ["taskset", "-c", str(cpu)] + argv
    return argv


def start_system(system, workdir, sock, port, metrics_port, replay_log=None, server_lines=""):
    """Starts one system listening on `port` as the translator's client of `sock`; the
    daemon keeps an event log in `replay_log` when given, and gets `server_lines` in its
    [server] section."""
    if system == "tarnwheel":
        cfg = os.path.join(workdir, "tarnwheel.toml")
        with open(cfg, "w") as f:
            f.write(
                '[logging]\nlevel = "error"\nformat = "pretty"\n'
                f'[server]\nipc_socket_path = "{sock}"\nws_bind = "127.0.0.1:{port}"\n'
                "max_subscribers = 20000\nper_subscriber_buffer = 4096\n"
                + server_lines +
                f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n'
            )
            if replay_log:
                f.write(f'[replay]\npath = "{replay_log}"\n')
        argv = [SERVER_BINARY, "--config", cfg]
    else:
        argv = ["node", os.path.join(PEERS, f"{system}_peer.js"), "--socket", sock, "--port", str(port)]
    log = open(os.path.join(workdir, f"{system}.log"), "ab")
    return subprocess.Popen(pinned(1, argv), stdout=log, stderr=log, preexec_fn=raise_fd_limit)


def stop_system(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_one(system, scenario, args, workdir):
    name, _, subs, query, rate, _, extra = scenario
    sock = os.path.join(workdir, "translator.sock")
    port, metrics_port = free_port(), free_port()
    proc = start_system(system, workdir, sock, port, metrics_port, server_lines=SERVER_LINES.get(name, ""))
    # taskset execs the real program, so proc.pid is the server's own pid.
    cmd = pinned(0, [
        LOAD, "--socket", sock, "--ws", f"127.0.0.1:{port}", "--server-pid", str(proc.pid),
        "--subscribers", str(subs), "--rate", rate, "--warmup", str(args.warmup),
        "--duration", str(args.duration), "--dict", DICT, "--label", f"{name}/{system}",
    ] + (["--query", query] if query else []) + (["--metrics", f"127.0.0.1:{metrics_port}"] if system == "tarnwheel" else []) + extra)
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=300, preexec_fn=raise_fd_limit)
    finally:
        stop_system(proc)
    sys.stderr.write(out.stderr)
    if out.returncode != 0 or not out.stdout.strip():
        return {"label": f"{name}/{system}", "scenario": name, "system": system,
                "error": out.stderr.strip().splitlines()[-1:] or ["failed"]}
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["scenario"], result["system"] = name, system
    return result


# ---- Replay: the writer's cost, replay speed, and live latency while replays run ----

# name, description, subscribers, query, rate, event log, replaying subscribers beside
REPLAY_SCENARIOS = [
    ("W0", "1 plain subscriber, max rate, no event log", 1, "", "max", False, 0),
    ("W1", "1 plain subscriber, max rate, event log", 1, "", "max", True, 0),
    ("W2", "1 plain subscriber at 2,000 events/s, no event log", 1, "", "2000", False, 0),
    ("W3", "1 plain subscriber at 2,000 events/s, event log", 1, "", "2000", True, 0),
    ("R1", "1 subscriber replaying the warm log (cursor=0)", 1, "cursor=0", None, True, 0),
    ("R20", "20 subscribers replaying the warm log at once", 20, "cursor=0", None, True, 0),
    ("L0", "100 plain subscribers at 2,000 events/s, event log, no replay", 100, "", "2000", True, 0),
    ("L20", "the same while 20 subscribers replay the whole log", 100, "", "2000", True, 20),
]


def scrape(metrics_port):
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10) as r:
        out = {}
        for line in r.read().decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                out[name] = float(value)
        return out


def run_replay_one(scenario, args, workdir, replay_log):
    """One replay scenario; the log in `replay_log` carries over from one to the next (the
    W runs fill it, the R runs replay it)."""
    name, _, subs, query, rate, with_log, replayers = scenario
    sock = os.path.join(workdir, "translator.sock")
    port, metrics_port = free_port(), free_port()
    proc = start_system("tarnwheel", workdir, sock, port, metrics_port, replay_log if with_log else None)
    replay_timing = rate is None  # replay alone: short, so that the replays outlast the window
    cmd = [LOAD, "--ws", f"127.0.0.1:{port}", "--server-pid", str(proc.pid), "--subscribers", str(subs),
           "--warmup", "0.3" if replay_timing else str(args.warmup),
           "--duration", "1.5" if replay_timing else str(args.duration),
           "--dict", DICT, "--label", f"{name}/tarnwheel", "--metrics", f"127.0.0.1:{metrics_port}"]
    cmd += ["--no-traffic"] if rate is None else ["--socket", sock, "--rate", rate]
    if rate == "2000":
        cmd += ["--sample", "4"]
    if query:
        cmd += ["--query", query]
    beside = None
    try:
        if replayers:
            beside = subprocess.Popen(pinned(0, [LOAD, "--ws", f"127.0.0.1:{port}", "--server-pid", str(proc.pid),
                                                 "--subscribers", str(replayers), "--query", "cursor=0", "--no-traffic",
                                                 "--warmup", "0", "--duration", str(args.warmup + args.duration + 5),
                                                 "--label", "replayers"]),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=raise_fd_limit)
        out = subprocess.run(pinned(0, cmd), capture_output=True, text=True, timeout=300, preexec_fn=raise_fd_limit)
        m = scrape(metrics_port) if with_log else {}
    finally:
        if beside:
            beside.kill()
            beside.wait()
        stop_system(proc)
    sys.stderr.write(out.stderr)
    if out.returncode != 0 or not out.stdout.strip():
        return {"scenario": name, "error": out.stderr.strip().splitlines()[-1:] or ["failed"]}
    r = json.loads(out.stdout.strip().splitlines()[-1])
    r["scenario"] = name
    r["writer_gaps"] = m.get("tarnwheel_server_replay_writer_gap_events_total")
    r["log_events"] = m.get("tarnwheel_server_replay_log_events")
    r["log_bytes"] = m.get("tarnwheel_server_replay_log_bytes")
    r["replay_sessions_at_end"] = m.get("tarnwheel_server_replay_sessions")
    return r


def replay_table(results, load_avg):
    by = {r["scenario"]: r for r in results}

    def ok(n):
        return n in by and "error" not in by[n]

    lines = [
        "## Replay",
        "",
        "`bench/run` (or `bench/scenarios.py --replay`) runs these after the fan-out scenarios, tarnwheel only,",
        "server pinned to CPU 1 and `tarnwheel-load` to CPU 0 as above, with one event log that",
        "carries over from run to run: the W runs fill it, the R runs replay it from `cursor=0`",
        "(the whole log) with no translator traffic, the L runs measure live latency at 2,000",
        "events/s while a second `tarnwheel-load` keeps 20 subscribers replaying the whole log.",
        "The writer's CPU per event is the difference of the server's CPU per event with and",
        "without the log (W1 − W0, W3 − W2); replayed events have no latency (they are old).",
        "",
        f"Load average when this run started: {load_avg}.",
        "",
        "| Scenario | Events/s in | Messages/s out | Server CPU s | Server CPU µs per event in | Latency p50/p99/p99.9/max µs | Writer gaps | Log events | Log bytes per event |",
        "|---|---:|---:|---:|---:|---|---:|---:|---:|",
    ]
    for sc in REPLAY_SCENARIOS:
        r = by.get(sc[0])
        if r is None:
            continue
        if "error" in r:
            lines.append(f"| {sc[0]} {sc[1]} | failed: {r['error'][0]} ||||||||")
            continue
        per_event = r["server_cpu_s"] / (r["events_per_s"] * r["seconds"]) * 1e6 if r["events_per_s"] > 0 else None
        bpe = r["log_bytes"] / r["log_events"] if r.get("log_events") else None
        lines.append(
            f"| {sc[0]} {sc[1]} | {fmt_int(r['events_per_s']) if sc[4] else '—'} | {fmt_int(r['messages_per_s'])} | "
            f"{r['server_cpu_s']:.2f} | {f'{per_event:.2f}' if per_event else '—'} | {fmt_lat(r) if sc[4] else '—'} | "
            f"{fmt_int(r['writer_gaps'])} | {fmt_int(r['log_events'])} | {fmt_int(bpe)} |")
    lines.append("")
    if ok("W0") and ok("W1") and ok("W2") and ok("W3"):
        def cpu_per_event(n):
            r = by[n]
            return r["server_cpu_s"] / (r["events_per_s"] * r["seconds"]) * 1e6
        lines.append(f"Writer CPU per event: {cpu_per_event('W1') - cpu_per_event('W0'):.2f} µs at the maximum rate "
                     f"(W1 − W0), {cpu_per_event('W3') - cpu_per_event('W2'):.2f} µs at 2,000 events/s (W3 − W2).")
    if ok("R1") and ok("R20"):
        lines.append(f"Replay from a warm log: {fmt_int(by['R1']['messages_per_s'])} events/s for one subscriber, "
                     f"{fmt_int(by['R20']['messages_per_s'] / 20)} events/s each for 20 at once "
                     f"({fmt_int(by['R20']['messages_per_s'])} in all).")
    if ok("L0") and ok("L20") and by["L0"]["latency_p99_us"] > 0:
        rise = by["L20"]["latency_p99_us"] / by["L0"]["latency_p99_us"] - 1
        lines.append(f"Live p99 at 2,000 events/s: {fmt_int(by['L0']['latency_p99_us'])} µs without replays, "
                     f"{fmt_int(by['L20']['latency_p99_us'])} µs with 20 ({rise:+.0%}).")
    lines += ["", "Run: `bench/scenarios.py --replay` (about 2 minutes; raw results in build/bench-replay.jsonl).", ""]
    return "\n".join(lines)


def save_results(results, name, load_avg):
    """The raw results, one JSON line per run, in build/<name>."""
    with open(os.path.join(BUILD, name), "w") as f:
        for r in results:
            r["load_avg"] = load_avg
            f.write(json.dumps(r) + "\n")


def run_replay(args, load_avg):
    results = []
    with tempfile.TemporaryDirectory(prefix="tarnwheel-bench-replay-") as workdir:
        replay_log = os.path.join(workdir, "replay-log")
        for sc in REPLAY_SCENARIOS:
            results.append(run_replay_one(sc, args, workdir, replay_log))
    save_results(results, "bench-replay.jsonl", load_avg)
    text = replay_table(results, load_avg)
    print(text)
    if not args.no_write:
        write_section(text, "Replay")


def fmt_int(v):
    return "—" if v is None else f"{v:,.0f}"


def fmt_lat(r, prefix="latency"):
    if r.get(f"{prefix}_samples", 0) == 0:
        return "—"
    return (f"{r[f'{prefix}_p50_us']:,} / {r[f'{prefix}_p99_us']:,} / {r[f'{prefix}_p999_us']:,} / "
            f"{r[f'{prefix}_max_us']:,}")


def fmt_cpu_per_message(r):
    return f"{1e6 / r['messages_per_cpu_s']:.2f}" if r.get("messages_per_cpu_s", 0) > 0 else "—"


def table(results, load_avg):
    lines = [
        "## Fan-out scenarios",
        "",
        "`bench/run` starts each system fresh per scenario (the server pinned to CPU 1, the load tool",
        "to CPU 0), lets `build/bench/tarnwheel-load` play the translator and the subscribers for a",
        "warm-up and a measured period, and reads the server's CPU time and memory from /proc. The",
        "key figure is **delivered messages per server CPU-second**; absolute rates depend on how",
        "much of the shared 2-core machine each run got. Systems: `tarnwheel` (this daemon, log",
        "level error), `uws` (uWebSockets.js serving filters as its users do, with pub/sub",
        "topics: a subscriber subscribes to one topic per wanted collection or DID, or per",
        "collection-DID pair when it names both, or to one topic for everything; each event is",
        "published once to each of its topics), `ws` (Node's ws package, one send per",
        "subscriber whose filter passes). Peers re-encode with JSON.stringify, so their bytes",
        "differ slightly. At maximum rate the latency columns measure the queues in front of a",
        "saturated receiver; S5 and S7 (fixed rates) are the latency tests. S7's second latency",
        "column is its 10 unfiltered subscribers. Lag is the daemon's own counter (the peers have",
        "none). S6 reports the server's RSS growth per connected idle subscriber. S7-2k-on and",
        "S7-2k-chg run the daemon with `subscriber_messages = true`: in -on nobody talks back, in",
        "-chg 200 of the filtered subscribers each send a new filter once a second (100 of them",
        "also wanting the prefix com.example.feed.*); messages the old filter still let through",
        "are counted below the table.",
        "",
        f"Load average when the runs started: {load_avg}.",
        "",
        "| Scenario | System | Events/s in | Messages/s out | Server CPU s | Messages per CPU-s | CPU µs per message | vs uws | Latency p50/p99/p99.9/max µs | Unfiltered latency p50/p99/p99.9/max µs | Lagged | Peak RSS KiB | Bytes per subscriber |",
        "|---|---|---:|---:|---:|---:|---:|---:|---|---|---:|---:|---:|",
    ]
    by = {(r.get("scenario"), r.get("system")): r for r in results}
    for sc in SCENARIOS:
        for system in sc[5]:
            r = by.get((sc[0], system))
            if r is None:
                continue
            if "error" in r:
                lines.append(f"| {sc[0]} {sc[1]} | {system} | failed: {r['error'][0]} ||||||||||")
                continue
            idle = "--no-traffic" in sc[6]
            u = by.get((sc[0], "uws"))
            ratio = "—"
            if not idle and u and "error" not in u and u["messages_per_cpu_s"] > 0:
                ratio = f"{r['messages_per_cpu_s'] / u['messages_per_cpu_s']:.2f}x"
            lines.append(
                f"| {sc[0]} {sc[1]} | {system} | {fmt_int(r['events_per_s']) if not idle else '—'} | "
                f"{fmt_int(r['messages_per_s']) if not idle else '—'} | {r['server_cpu_s']:.2f} | "
                f"{fmt_int(r['messages_per_cpu_s']) if not idle else '—'} | "
                f"{fmt_cpu_per_message(r) if not idle else '—'} | {ratio} | {fmt_lat(r)} | {fmt_lat(r, 'plain_latency')} | "
                f"{fmt_int(r['lagged_events'])} | {fmt_int(r['rss_hwm_kib'])} | "
                f"{fmt_int(r['rss_per_subscriber_bytes']) if idle else '—'} |"
            )
    for sc in SCENARIOS:
        r = by.get((sc[0], "tarnwheel"))
        if r and "error" not in r and "filter_changes_sent" in r:
            lines += ["", f"{sc[0]}: {fmt_int(r['filter_changes_sent'])} filter changes sent in the measured "
                      f"{r['seconds']:.1f} s ({fmt_int(r['filter_messages_read'])} read by the daemon, "
                      f"{fmt_int(r['subscriber_refusals'])} refused); of {fmt_int(r['checked_messages'])} messages to the "
                      f"changing subscribers, {fmt_int(r['stale_messages'])} matched only the filter before the last change, "
                      f"{fmt_int(r['unexpected_messages'])} neither; {fmt_int(r['closed_connections'])} connections closed."]
    lines += ["", "Run: `bench/run` (about 8 minutes; raw results in build/bench-fanout.jsonl);",
              "`bench/run --only S7` reruns one scenario and keeps the other rows.", ""]
    return "\n".join(lines)


def write_section(text, title="Fan-out scenarios"):
    path = os.path.join(ROOT, "docs", "benchmarks.md")
    doc = open(path).read() if os.path.exists(path) else "# Benchmarks\n"
    pattern = re.compile(rf"^## {title}\n.*?(?=^## |\Z)", re.S | re.M)
    if pattern.search(doc):
        doc = pattern.sub(lambda _: text, doc)
    else:
        doc = doc.rstrip("\n") + "\n\n" + text
    with open(path, "w") as f:
        f.write(doc)


def plot(results):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [sc[0] for sc in SCENARIOS if "--no-traffic" not in sc[6]]
    by = {(r.get("scenario"), r.get("system")): r for r in results if "error" not in r}
    fig, ax = plt.subplots(figsize=(11, 4.8))
    width = 0.27
    colors = {"tarnwheel": "#1f77b4", "uws": "#ff7f0e", "ws": "#7f7f7f"}
    for i, system in enumerate(SYSTEMS):
        xs, ys = [], []
        for j, n in enumerate(names):
            r = by.get((n, system))
            if r and r["messages_per_cpu_s"] > 0:
                xs.append(j + (i - 1) * width)
                ys.append(r["messages_per_cpu_s"])
        bars = ax.bar(xs, ys, width, label=system, color=colors[system])
        ax.bar_label(bars, labels=[f"{y / 1e6:.2f}M" if y >= 1e6 else f"{y / 1e3:.0f}k" for y in ys],
                     fontsize=7, padding=2)
    ax.set_yscale("log")
    ax.set_xticks(range(len(names)))
    short = {"S1": "1 plain", "S2": "100 plain", "S3": "100 compressed", "S4": "1,000 filtered", "S4-500": "500 filtered",
             "S5": "100 at 2k ev/s",
             "S7-2k": "2,000 x 3 DIDs", "S7-2k-on": "same, channel on", "S7-2k-chg": "same, changing",
             "S7-10k": "10,000 x 3 DIDs"}
    ax.set_xticklabels([f"{n}\n{short.get(n, '')}" for n in names], fontsize=8)
    ax.set_ylabel("delivered messages per server CPU-second (log)")
    ax.set_title("Fan-out: messages delivered per CPU-second of the server")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(ROOT, "docs", "benchmarks-fanout.png"), dpi=110)


def read_results(path):
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.strip()]


def load_averages(results):
    """The load averages the results were taken at, as text ("2.01" or "1.8-3.2")."""
    values = sorted({float(r["load_avg"]) for r in results if "load_avg" in r})
    if not values:
        return "unknown"
    return f"{values[0]:.2f}" if len(values) == 1 else f"{values[0]:.2f}-{values[-1]:.2f}"


def compare(old, new):
    """The daemon's rows of two result sets side by side (markdown)."""
    lines = ["| Scenario | Messages per CPU-s before | after | CPU µs per message before | after | "
             "Latency p50/p99 µs before | after | Unfiltered p50/p99 µs before | after | Bytes per subscriber before | after |",
             "|---|---:|---:|---:|---:|---|---|---|---|---:|---:|"]
    by_old = {r["scenario"]: r for r in old if r.get("system") == "tarnwheel" and "error" not in r}
    by_new = {r["scenario"]: r for r in new if r.get("system") == "tarnwheel" and "error" not in r}
    for sc in SCENARIOS:
        o, n = by_old.get(sc[0]), by_new.get(sc[0])
        if not o or not n:
            continue
        lat = lambda r, p="latency": "—" if r.get(f"{p}_samples", 0) == 0 else f"{r[f'{p}_p50_us']:,} / {r[f'{p}_p99_us']:,}"
        idle = "--no-traffic" in sc[6]
        cells = [fmt_int(o["messages_per_cpu_s"]), fmt_int(n["messages_per_cpu_s"]),
                 fmt_cpu_per_message(o), fmt_cpu_per_message(n)] if not idle else ["—"] * 4
        cells += [lat(o), lat(n), lat(o, "plain_latency"), lat(n, "plain_latency")]
        cells += [fmt_int(o["rss_per_subscriber_bytes"]), fmt_int(n["rss_per_subscriber_bytes"])] if idle else ["—"] * 2
        lines.append(f"| {sc[0]} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--warmup", type=float, default=2)
    ap.add_argument("--duration", type=float, default=6)
    ap.add_argument("--only", help="comma-separated scenarios, e.g. S2,S3 (S7 means every S7 run)")
    ap.add_argument("--systems", help="comma-separated systems, e.g. tarnwheel,uws")
    ap.add_argument("--no-write", action="store_true", help="print the table, leave docs alone")
    ap.add_argument("--server", default=SERVER,
                    help="tarnwheel-server binary; another than build/'s (an older build to compare) keeps its "
                         "results in build/bench-fanout-other.jsonl and leaves docs alone")
    ap.add_argument("--results", help="results file to update (default: see --server)")
    ap.add_argument("--from", dest="from_file", help="render table and plot from saved results (JSON lines)")
    ap.add_argument("--compare", metavar="OLD_JSONL",
                    help="print the daemon's rows of OLD_JSONL beside those of the results file, run nothing")
    ap.add_argument("--replay", action="store_true", help="only the replay scenarios (W, R, L)")
    ap.add_argument("--no-replay", action="store_true", help="leave the replay scenarios out")
    args = ap.parse_args()
    global SERVER_BINARY
    SERVER_BINARY = os.path.abspath(args.server)
    other_binary = SERVER_BINARY != os.path.abspath(SERVER)
    results_path = args.results or os.path.join(BUILD, "bench-fanout-other.jsonl" if other_binary else "bench-fanout.jsonl")
    write_docs = not args.no_write and not other_binary
    only = set(args.only.split(",")) if args.only else None
    systems = set(args.systems.split(",")) if args.systems else None
    if args.compare:
        print(compare(read_results(args.compare), read_results(results_path)))
        return
    if args.from_file:
        results = read_results(args.from_file)
        text = table(results, load_averages(results))
        print(text)
        if write_docs:
            write_section(text)
            plot(results)
        return
    load_avg = open("/proc/loadavg").read().split()[0]
    if args.replay:
        run_replay(args, load_avg)
        return
    fresh = []
    with tempfile.TemporaryDirectory(prefix="tarnwheel-bench-") as workdir:
        for sc in SCENARIOS:
            if not selected(sc[0], only):
                continue
            for system in sc[5]:
                if systems and system not in systems:
                    continue
                r = run_one(system, sc, args, workdir)
                r["load_avg"] = load_avg
                fresh.append(r)
    rerun = {(r["scenario"], r["system"]) for r in fresh}
    results = [r for r in read_results(results_path) if (r.get("scenario"), r.get("system")) not in rerun] + fresh
    with open(results_path, "w") as f:
        for r in results:
            f.write(json.dumps(r) + "\n")
    text = table(results, load_averages(results))
    print(text)
    if write_docs:
        write_section(text)
        plot(results)
    if not args.no_replay and not only and not systems and not other_binary:
        run_replay(args, load_avg)


if __name__ == "__main__":
    main()

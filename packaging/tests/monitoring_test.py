#!/usr/bin/env python3
"""monitoring_test.py -- the Prometheus rules and the Grafana dashboard against the daemon.

  rules:  promtool accepts the alerting and recording rules; every metric that the rules
          and the dashboard name is one the daemon defines; every dashboard expression is
          valid PromQL (checked by promtool as a rule); the writer-gap alert fires on a
          growing gap counter and only then, and so do the fleet's gap and reader-behind
          alerts on theirs (promtool's rule unit tests).
  scrape: a real Prometheus server on loopback scrapes a running daemon fed by
          tarnwheel-feed, with both rule files loaded: the daemon's series arrive, the
          recording rules produce values from them, and stopping the translator makes
          TarnwheelTranslatorDisconnected pending.
"""
import asyncio
import json
import os
import re
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opslib  # noqa: E402

SOURCE = os.environ.get("TARNWHEEL_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
MONITORING = os.path.join(SOURCE, "packaging", "monitoring")
ALERTS = os.path.join(MONITORING, "tarnwheel-alerts.yml")
RECORDING = os.path.join(MONITORING, "tarnwheel-recording.yml")
DASHBOARD = os.path.join(MONITORING, "tarnwheel-dashboard.json")


def defined_metrics():
    """The metric names the daemon registers, read from its source."""
    with open(os.path.join(SOURCE, "server", "src", "metrics.cpp")) as f:
        names = set(re.findall(r'"(tarnwheel_server_[a-z_]+)"', f.read()))
    core = {"tarnwheel_server_" + n for n in (
        "subscribers_connected", "subscribers_total", "subscriber_dropouts_total",
        "subscriber_events_lagged_total", "events_sent_total", "bytes_sent_total",
        "translator_connected", "replay_events_written_total", "replay_entries_damaged_total")}
    assert core <= names, f"the daemon's metrics not found in its source: {sorted(core - names)}"
    return names


def recorded_names():
    with open(RECORDING) as f:
        return set(re.findall(r"^\s*- record: (\S+)", f.read(), re.M))


def check_names(where, text, metrics, recorded):
    for name in re.findall(r"\btarnwheel_server_[a-z_]+", text):
        assert name in metrics, f"{where} names unknown metric {name}"
    for name in re.findall(r"\btarnwheel:[a-z_0-9:]+", text):
        assert name in recorded, f"{where} uses {name}, which no recording rule defines"


def dashboard_expressions(dash):
    exprs = []
    for panel in dash["panels"]:
        targets = panel.get("targets", [])
        assert targets, f"panel {panel['title']!r} has no query"
        exprs += [(panel["title"], t["expr"]) for t in targets]
    for var in dash["templating"]["list"]:
        if var["type"] == "query":
            exprs.append((f"variable {var['name']}", var["query"]["query"]))
    return exprs


def as_promql(expr):
    """Grafana's macros and variables replaced by what they stand for, so promtool can
    parse the expression; label_values(metric, label) becomes the metric selector."""
    m = re.fullmatch(r"label_values\((.+),\s*\w+\)", expr)
    if m:
        expr = m.group(1)
    return expr.replace("$__rate_interval", "1m").replace('"$instance"', '".*"')


def test_rules(procs):
    promtool = opslib.need_tool("promtool")
    metrics, recorded = defined_metrics(), recorded_names()
    out = subprocess.run([promtool, "check", "rules", RECORDING, ALERTS],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    for path in (ALERTS, RECORDING):
        with open(path) as f:
            check_names(os.path.basename(path), f.read(), metrics, recorded)

    with open(DASHBOARD) as f:
        dash = json.load(f)
    exprs = dashboard_expressions(dash)
    used = set()
    for where, expr in exprs:
        check_names(f"dashboard {where!r}", expr, metrics, recorded)
        used |= set(re.findall(r"\btarnwheel_server_[a-z_]+", expr))
    assert used == metrics, f"dashboard shows no panel for {sorted(metrics - used)}"
    # Every expression through promtool's parser, one recording rule each.
    rules = procs.path("dashboard-rules.yml")
    with open(rules, "w") as f:
        f.write("groups:\n  - name: dashboard\n    rules:\n")
        for i, (_, expr) in enumerate(exprs):
            f.write(f"      - record: dashboard:expr{i}\n        expr: {json.dumps(as_promql(expr))}\n")
    out = subprocess.run([promtool, "check", "rules", rules], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    test_writer_gap_alert(promtool, procs)
    test_fleet_alerts(promtool, procs)


def test_writer_gap_alert(promtool, procs):
    """TarnwheelReplayWriterGaps, through both rule files: quiet while the writer keeps up,
    firing while its gap counter grows, quiet again once it stops growing; and silent for a
    daemon without [replay] (no series at all). The firing check is where the 5-minute rate
    is the same at that minute and the one before: promtool may evaluate the alert before or
    after the recording rule it reads, so during the ramp the value could be either."""
    tests = procs.path("writer-gap-tests.yml")
    with open(tests, "w") as f:
        f.write(f"""rule_files: [{json.dumps(RECORDING)}, {json.dumps(ALERTS)}]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'tarnwheel_server_replay_writer_gap_events_total{{instance="a:9002",job="tarnwheel-server"}}'
        values: '0x10 0+300x10 3000x20'
      - series: 'tarnwheel_server_translator_connected{{instance="b:9002",job="tarnwheel-server"}}'
        values: '1x40'
    alert_rule_test:
      - eval_time: 9m
        alertname: TarnwheelReplayWriterGaps
        exp_alerts: []
      - eval_time: 17m
        alertname: TarnwheelReplayWriterGaps
        exp_alerts:
          - exp_labels: {{severity: warning, instance: "a:9002", job: tarnwheel-server}}
            exp_annotations:
              summary: "tarnwheel-server a:9002: events missing from the replay log"
              description: "The event log writer missed 5 events/s over 5 minutes; those events cannot be replayed. Look for \\"event log writer lagged\\" or \\"event log append failed\\" in the journal, the disk of [replay] path, and the host's load."
      - eval_time: 35m
        alertname: TarnwheelReplayWriterGaps
        exp_alerts: []
""")
    out = subprocess.run([promtool, "test", "rules", tests], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def test_fleet_alerts(promtool, procs):
    """The fleet's alerts through both rule files: TarnwheelFleetGap fires on the reader whose
    gap counter grew, and only while it grows (not on a reader whose counter stays flat);
    TarnwheelFleetReaderBehind only after two minutes above 10 s behind, not for a short
    catch-up; TarnwheelFleetRedisDisconnected after a minute without Redis."""
    tests = procs.path("fleet-tests.yml")
    with open(tests, "w") as f:
        f.write(f"""rule_files: [{json.dumps(RECORDING)}, {json.dumps(ALERTS)}]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'tarnwheel_server_fleet_gap_events_total{{instance="r1:9002",job="tarnwheel-server"}}'
        values: '0x10 600x30'
      - series: 'tarnwheel_server_fleet_gap_events_total{{instance="r2:9002",job="tarnwheel-server"}}'
        values: '0x40'
      - series: 'tarnwheel_server_fleet_lag_seconds{{instance="r1:9002",job="tarnwheel-server"}}'
        values: '0x5 30 0x5 30x10 0x20'
      - series: 'tarnwheel_server_fleet_redis_connected{{instance="r2:9002",job="tarnwheel-server"}}'
        values: '1x20 0x5 1x15'
    alert_rule_test:
      - eval_time: 9m
        alertname: TarnwheelFleetGap
        exp_alerts: []
      - eval_time: 13m
        alertname: TarnwheelFleetGap
        exp_alerts:
          - exp_labels: {{severity: warning, instance: "r1:9002", job: tarnwheel-server}}
            exp_annotations:
              summary: "tarnwheel-server r1:9002: entries missing from the fleet stream"
              description: "The reader skipped 2 entries/s over 5 minutes that the stream no longer held; its subscribers were told of the gap and its log lacks them. Raise [fleet] max_len if readers are away longer than the stream holds, and look for the gap's ERROR record (from and to) in the journal."
      - eval_time: 30m
        alertname: TarnwheelFleetGap
        exp_alerts: []
      - eval_time: 7m
        alertname: TarnwheelFleetReaderBehind
        exp_alerts: []
      - eval_time: 15m
        alertname: TarnwheelFleetReaderBehind
        exp_alerts:
          - exp_labels: {{severity: warning, instance: "r1:9002", job: tarnwheel-server}}
            exp_annotations:
              summary: "tarnwheel-server r1:9002 is 30s behind the fleet's writer"
              description: "The reader has been more than 10 s behind the writer for 2 minutes (tarnwheel_server_fleet_lag_events says how many entries). Look at Redis latency, the reader host's CPU and its network."
      - eval_time: 20m
        alertname: TarnwheelFleetRedisDisconnected
        exp_alerts: []
      - eval_time: 23m
        alertname: TarnwheelFleetRedisDisconnected
        exp_alerts:
          - exp_labels: {{severity: critical, instance: "r2:9002", job: tarnwheel-server}}
            exp_annotations:
              summary: "tarnwheel-server r2:9002 cannot reach the fleet's Redis"
              description: "No connection to the Redis master for 1 minute. A reader's subscribers get no new events meanwhile; a writer keeps logging and re-appends once Redis is back. Check Redis, its Sentinels and the network; look for tarnwheel_server::fleet records in the journal."
""")
    out = subprocess.run([promtool, "test", "rules", tests], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def prom_query(port, query):
    status, body = opslib.http_get(
        f"http://127.0.0.1:{port}/api/v1/query?query={urllib.parse.quote(query)}")
    if status != 200:
        return []
    return json.loads(body)["data"]["result"]


async def subscribe_and_hold(ws_port, stop_file):
    """One subscriber that reads events until stop_file appears (it never answers pings:
    the daemon does not read, so keep-alive pings are off)."""
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{ws_port}/subscribe",
                                  ping_interval=None, compression=None,
                                  close_timeout=1) as ws:
        while not os.path.exists(stop_file):
            try:
                await asyncio.wait_for(ws.recv(), timeout=0.5)
            except asyncio.TimeoutError:
                pass


def test_scrape(procs):
    prometheus = opslib.need_tool("prometheus")
    try:
        import websockets  # noqa: F401
    except ImportError:
        opslib.skip("python3-websockets not installed")
    sock = procs.path("translator.sock")
    feed = procs.feed("feed", sock, rate=200)
    daemon, ws_port, metrics_port = procs.daemon("daemon", sock)

    prom_port = opslib.free_port()
    config = procs.path("prometheus.yml")
    with open(config, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [{json.dumps(RECORDING)}, {json.dumps(ALERTS)}]
scrape_configs:
  - job_name: tarnwheel-server
    static_configs:
      - targets: ["127.0.0.1:{metrics_port}"]
""")
    procs.start("prometheus", [prometheus, f"--config.file={config}",
                               f"--storage.tsdb.path={procs.path('tsdb')}",
                               f"--web.listen-address=127.0.0.1:{prom_port}"])

    # A subscriber in the background, so that the traffic metrics exist too.
    stop_file = procs.path("stop-subscriber")
    import threading
    sub = threading.Thread(target=lambda: asyncio.run(subscribe_and_hold(ws_port, stop_file)))
    sub.start()
    try:
        series = opslib.wait_for(
            "translator_connected == 1 in Prometheus",
            lambda: [r for r in prom_query(prom_port, "tarnwheel_server_translator_connected")
                     if r["value"][1] == "1"], timeout=60, interval=0.5)
        assert series[0]["metric"]["job"] == "tarnwheel-server", series
        assert series[0]["metric"]["instance"] == f"127.0.0.1:{metrics_port}", series
        opslib.wait_for("subscribers_connected == 1", lambda: any(
            r["value"][1] == "1" for r in prom_query(prom_port, "tarnwheel_server_subscribers_connected")),
            timeout=30, interval=0.5)
        # The recording rules computed from real samples: plain events are flowing.
        sent = opslib.wait_for("tarnwheel:events_sent:rate1m > 0", lambda: [
            r for r in prom_query(prom_port, 'tarnwheel:events_sent:rate1m{compressed="false"}')
            if float(r["value"][1]) > 0], timeout=30, interval=0.5)
        assert sent[0]["metric"]["instance"] == f"127.0.0.1:{metrics_port}", sent
        status, body = opslib.http_get(f"http://127.0.0.1:{prom_port}/api/v1/rules")
        groups = json.loads(body)["data"]["groups"]
        bad = [r["name"] for g in groups for r in g["rules"] if r["health"] != "ok"]
        assert status == 200 and len(groups) == 2 and not bad, (status, bad)
    finally:
        open(stop_file, "w").close()
        sub.join(timeout=10)

    # Translator gone: the daemon's next reconnection attempt drops the gauge to 0 and
    # the alert becomes pending (it fires only after its `for:` minute).
    procs.stop(feed)

    def pending():
        _, body = opslib.http_get(f"http://127.0.0.1:{prom_port}/api/v1/alerts")
        alerts = json.loads(body)["data"]["alerts"] if body else []
        return [a for a in alerts if a["labels"]["alertname"] == "TarnwheelTranslatorDisconnected"]
    alert = opslib.wait_for("TarnwheelTranslatorDisconnected pending", pending, timeout=30, interval=0.5)
    assert alert[0]["state"] in ("pending", "firing"), alert
    assert daemon.poll() is None, "the daemon must keep running without its translator"


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else "rules"
    opslib.run_main(f"monitoring-{mode}", {"rules": test_rules, "scrape": test_scrape}[mode])

#!/usr/bin/python3
"""fleet_faults.py -- a fleet under faults, on loopback: a Redis master, its replica and three
Sentinels; a writer fed by the translator stand-in and three readers, all behind HAProxy
run with the shipped configuration; a few hundred subscribers through the front (filtered
and not, some compressed) that come back with ?cursor= after every lost connection.

Faults, one after another: a reader SIGKILLed (its subscribers resume on the others), the
reader started again after a while away, the Redis master SIGKILLed (a Sentinel failover),
Redis restarted empty, Redis stopped for a while, and the stream trimmed past a stopped
reader's position.

What must hold:
  - every subscriber ends with exactly the writer's log, filtered, in order, without a
    duplicate, across all its reconnections (each connection's first event may repeat the
    cursor's own event, as documented, and nothing before the cursor comes);
  - the subscribers that lost their connection to the killed reader are exactly those it
    counted;
  - each reader's log, read back from the start, is the writer's byte for byte; the reader
    whose position was trimmed away lacks one stretch, exactly the one it reported as a gap;
  - no other gap and no lagging subscriber anywhere; the writer re-appends after Redis came
    back empty; while Redis is down the writer's subscribers see no pause, the readers answer
    /health 503 naming why, and catch up afterwards.

Prints "FIGURES fleet <json>" with what it measured. Exits 77 (skipped) when redis-server,
redis-sentinel, haproxy or openssl is missing.

    fleet_faults.py [--long] [--keep]
"""
import argparse
import asyncio
import collections
import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fleetlib  # noqa: E402
from fleetlib import Node, Recorder, wait_for  # noqa: E402
from redis_topology import RedisTopology  # noqa: E402

sys.path.insert(0, os.path.join(fleetlib.SOURCE, "packaging", "tests"))

RATE = 300                     # events per second from the stand-in
SOURCES = [f"127.0.0.{n}" for n in range(2, 12)]  # under the front's per-address limit
FIGURES = {}


class Failure(AssertionError):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(fleetlib.SKIP)


def popular_dids(count):
    """The most frequent accounts of the stand-in's first events (same seed, same dids)."""
    corpus = os.environ.get("TARNWHEEL_CORPUS")
    if not corpus:
        return []
    out = subprocess.run([corpus, "--seed", "1", "--count", "3000"], capture_output=True, check=True).stdout
    dids = collections.Counter(line.split(b'"', 4)[3].decode() for line in out.splitlines())
    return [d for d, _ in dids.most_common(count)]


def subscriber_mix(dids):
    """(filters, compress) of each recording subscriber: unfiltered ones, posts, two rare
    collections, accounts, and accounts with a collection; about a third compressed."""
    mix = []
    for i in range(16):
        mix.append(({}, i % 3 == 0))
    for i in range(40):
        mix.append(({"wantedCollections": ["com.example.feed.post"]}, i % 2 == 0))
    for i in range(120):
        rare = "com.example.actor.profile" if i % 2 else "com.example.graph.block"
        mix.append(({"wantedCollections": [rare]}, i % 3 == 0))
    for i in range(100 if dids else 0):
        mix.append(({"wantedDids": [dids[(i * 7 + k) % len(dids)] for k in range(3)]}, i % 3 == 1))
    for i in range(24 if dids else 0):
        mix.append(({"wantedDids": [dids[i % len(dids)], dids[(i + 5) % len(dids)]],
                     "wantedCollections": ["com.example.feed.like", "com.example.feed.post"]}, i % 2 == 1))
    return mix


class Subscribers:
    """The recording subscribers on an event loop of their own thread, so that they keep
    reading while the main thread runs the faults (and starts every child process)."""

    def __init__(self, recorders):
        self.recorders = recorders
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.tasks = []

    def start(self):
        self.thread.start()
        for r in self.recorders:
            self.tasks.append(asyncio.run_coroutine_threadsafe(r.run(), self.loop))

    def stop(self):
        for t in self.tasks:
            t.cancel()
        time.sleep(0.5)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    def all_connected(self):
        return all(r.connected for r in self.recorders)


def connected(node):
    return int(node.metric("tarnwheel_server_subscribers_connected"))


def fleet_metric(node, name):
    return node.metric(f"tarnwheel_server_fleet_{name}")


def caught_up(readers, writer):
    """Every running reader has every entry the writer appended."""
    appended = fleet_metric(writer, "appended_total")
    return all(fleet_metric(r, "lag_events") == 0 and r.health()[0] == 200 for r in readers if r.alive()) \
        and appended > 0


def haproxy_front(kids, nodes):
    import haproxy_test
    haproxy = shutil.which("haproxy")
    lb_port, tls_port = fleetlib.free_port(), fleetlib.free_port()
    pem, _ = haproxy_test.self_signed_certificate(kids)
    stats = kids.path("haproxy.sock")
    config = kids.path("haproxy.cfg")
    with open(config, "w") as f:
        f.write(haproxy_test.haproxy_config(lb_port, tls_port, pem, stats, [(n.name, n.ws_port) for n in nodes]))
    lb = kids.start("haproxy", [haproxy, "-db", "-f", config])

    def states():
        expect(lb.poll() is None, "haproxy exited")
        return haproxy_test.server_states(stats)
    return lb_port, states


def scenario(kids, topo, long):
    away = 60 if long else 20
    outage = 30 if long else 12
    topo.start()
    feed_socket = kids.path("translator.sock")
    feed = fleetlib.start_feed(kids, feed_socket, RATE)
    sentinels = topo.sentinel_addresses()
    writer = Node(kids, "writer", "writer", sentinels=sentinels, feed_socket=feed_socket).start()
    readers = [Node(kids, f"reader-{i}", "reader", sentinels=sentinels).start() for i in (1, 2, 3)]
    nodes = [writer] + readers
    killed, trimmed, steady = readers
    lb_port, states = haproxy_front(kids, nodes)
    wait_for("every node UP in HAProxy", lambda: all(v == "UP" for v in states().values()) and len(states()) == 4)

    start = fleetlib.SYNTHETIC_START
    front = [Recorder(f"sub-{i}", lb_port, filters, compress, SOURCES[i % len(SOURCES)], start)
             for i, (filters, compress) in enumerate(subscriber_mix(popular_dids(40)))]
    # Beside the front: two on the writer and one on a reader that is never stopped, whose
    # arrival times show pauses.
    on_writer = [Recorder(f"writer-probe-{i}", writer.ws_port, {}, i == 1, "127.0.0.1", start, True) for i in (0, 1)]
    on_reader = Recorder("reader-probe", steady.ws_port, {}, False, "127.0.0.1", start, True)
    everyone = front + on_writer + [on_reader]
    subs = Subscribers(everyone)
    subs.start()
    try:
        wait_for("every subscriber connected", subs.all_connected, 60)
        wait_for("the nodes counting every subscriber",
                 lambda: sum(connected(n) for n in nodes) == len(everyone), 30)
        FIGURES["subscribers"] = len(everyone)
        FIGURES["per_node_at_start"] = {n.name: connected(n) for n in nodes}
        time.sleep(5)

        # A reader SIGKILLed: exactly its subscribers come back through the front, on the others.
        on_killed = connected(killed)
        expect(on_killed > 0, "the front sent no subscriber to the reader about to be killed")
        t_kill = time.monotonic()
        killed.kill9()
        wait_for("the killed reader's subscribers back on the others",
                 lambda: subs.all_connected() and sum(connected(n) for n in nodes if n.alive()) == len(everyone), 60)
        moved = sum(r.reconnections_between(t_kill, time.monotonic()) for r in everyone)
        expect(moved == on_killed, f"{moved} subscribers reconnected, the killed reader had {on_killed}")
        FIGURES["killed_reader_subscribers"] = on_killed
        FIGURES["resumed_within_s"] = round(time.monotonic() - t_kill, 1)

        # The reader started again after a while away: it catches up before it says 200.
        time.sleep(away)
        t0 = time.monotonic()
        killed.start()
        FIGURES["reader_restart_to_healthy_s"] = round(time.monotonic() - t0, 2)
        expect(fleet_metric(killed, "gaps_total") == 0, "the restarted reader saw a gap")
        wait_for("the restarted reader UP in HAProxy", lambda: states().get(killed.name) == "UP", 30)

        # The Redis master SIGKILLed: the Sentinels promote the replica, and nothing is lost.
        reappended = fleet_metric(writer, "reappended_total")
        t0 = time.monotonic()
        old, new = topo.kill_master()
        FIGURES["failover_s"] = round(time.monotonic() - t0, 1)
        wait_for("the fleet caught up after the failover", lambda: caught_up(readers, writer)
                 and fleet_metric(writer, "redis_connected") == 1, 60)
        FIGURES["reappended_after_failover"] = fleet_metric(writer, "reappended_total") - reappended
        topo.restart_as_replica(old)

        # Redis restarted empty: the writer appends again what the stream lacks.
        reappended = fleet_metric(writer, "reappended_total")
        topo.restart_empty()
        wait_for("the writer re-appending to the emptied stream",
                 lambda: fleet_metric(writer, "reappended_total") > reappended, 60)
        wait_for("the fleet caught up after Redis came back empty", lambda: caught_up(readers, writer), 60)
        FIGURES["reappended_after_empty_restart"] = fleet_metric(writer, "reappended_total") - reappended
        FIGURES["stream_length_after_reseed"] = topo.stream_length(fleetlib.STREAM)

        # Redis down for a while: the writer's subscribers go on; the readers say why they
        # are not healthy, keep their subscribers, and catch up once Redis is back.
        reasons = set()
        writer_health = set()

        def while_down():
            deadline = time.monotonic() + outage - 1
            while time.monotonic() < deadline:
                for r in readers:
                    status, body = r.health()
                    if status != 200:
                        reasons.add((status, body.strip()))
                writer_health.add(writer.health()[0])
                time.sleep(0.5)
        quiet_since = time.monotonic() - 10
        baseline = max(p.longest_silence(quiet_since, time.monotonic()) for p in on_writer)
        t_down = time.monotonic()
        topo.outage(outage, during=while_down)
        t_up = time.monotonic()
        expect(writer_health == {200}, f"the writer's /health answered {writer_health} while Redis was down")
        expect(reasons and all(s == 503 and b in ("fleet stream stale", "fleet redis unreachable")
                               for s, b in reasons), f"readers' /health while Redis was down: {reasons}")
        wait_for("the fleet caught up after the outage", lambda: caught_up(readers, writer), 60)
        pause = max(p.longest_silence(t_down, t_up) for p in on_writer)
        expect(pause < 1.0, f"a subscriber of the writer waited {pause:.2f} s for an event while Redis was down")
        FIGURES["outage_s"] = round(t_up - t_down, 1)
        FIGURES["writer_longest_silence_in_outage_s"] = round(pause, 3)
        FIGURES["writer_longest_silence_10s_before_s"] = round(baseline, 3)
        FIGURES["reader_longest_silence_in_outage_s"] = round(on_reader.longest_silence(t_down, t_up), 2)
        FIGURES["reader_health_in_outage"] = sorted(b for _, b in reasons)

        # The stream trimmed past a stopped reader's position: the gap is reported.
        expect(trimmed.interrupt() == 0, "the reader stopped by SIGINT exited non-zero")
        wait_for("the stopped reader's subscribers back on the others",
                 lambda: subs.all_connected() and sum(connected(n) for n in nodes if n.alive()) == len(everyone), 60)
        time.sleep(3)
        removed = topo.trim(fleetlib.STREAM, 100)
        time.sleep(1)
        trimmed.start()
        gaps, gap_events = fleet_metric(trimmed, "gaps_total"), fleet_metric(trimmed, "gap_events_total")
        expect(gaps >= 1 and gap_events > 0, f"the trimmed reader reported {gaps} gaps of {gap_events} entries")
        expect("tarnwheel_server::fleet" in trimmed.log_text() and "ERROR" in trimmed.log_text(),
               "the trimmed reader logged no ERROR of its gap")
        FIGURES["trimmed_entries"] = removed
        FIGURES["trimmed_reader_gap_events"] = gap_events

        # The end: nothing more is published; everyone drains.
        fleetlib.Children.stop(feed)
        wait_for("the readers caught up at the end", lambda: caught_up(readers, writer), 60)
        # Both checks run, so that a failure of one still shows what the other found.
        failures = []
        for check in (lambda: check_logs(writer, readers, trimmed), lambda: check_subscribers(writer, everyone, subs)):
            try:
                check()
            except Failure as e:
                failures.append(str(e))
        expect(not failures, "\n".join(failures))
        for n in nodes:
            expect(n.alive(), f"{n.name} exited")
            m = n.metrics()
            lagged = m.get("tarnwheel_server_subscriber_events_lagged_total", 0)
            expect(lagged == 0, f"{n.name} counted {lagged} events lost by lagging subscribers")
            if n is not trimmed and n is not writer:
                expect(m.get("tarnwheel_server_fleet_gaps_total", 0) == 0, f"{n.name} saw a gap")
        FIGURES["refused_connects"] = sum(r.refusals for r in everyone)
        FIGURES["reconnections"] = sum(len(r.conns) - 1 for r in everyone)
    finally:
        subs.stop()


def check_logs(writer, readers, trimmed):
    """Each reader's log, read back from the start, is the writer's byte for byte; the
    trimmed reader's lacks exactly one stretch, of the length it reported."""
    reference = asyncio.run(fleetlib.dump_log(writer.ws_port, fleetlib.SYNTHETIC_START))
    expect(len(reference) > 0, "the writer's log is empty")
    check_logs.reference = reference
    FIGURES["writer_log_events"] = len(reference)
    FIGURES["log_events_metric"] = {n.name: n.metric("tarnwheel_server_replay_log_events") for n in [writer] + readers}
    bad = []
    for r in readers:
        try:
            check_reader_log(r, reference, trimmed)
        except Failure as e:
            bad.append(str(e))
    expect(not bad, "\n".join(bad))


def check_reader_log(r, reference, trimmed):
    """A reader's log, read back from the start, against the writer's."""
    got = asyncio.run(fleetlib.dump_log(r.ws_port, fleetlib.SYNTHETIC_START, keep_text=False))
    crcs = [e.crc for e in got]
    if r is not trimmed:
        expect([e.crc for e in reference] == crcs, f"{r.name}'s log is not the writer's: {log_difference(reference, got)}")
        return
    # Equal up to the gap, then equal again after it.
    head = next((i for i, (a, b) in enumerate(zip(reference, crcs)) if a.crc != b), len(crcs))
    missing = len(reference) - len(got)
    tail_ok = [e.crc for e in reference[head + missing:]] == crcs[head:]
    gap_events = fleet_metric(r, "gap_events_total")
    expect(missing > 0 and tail_ok, f"{r.name}'s log is not the writer's less one stretch: "
           + log_difference(reference, got))
    expect(missing == gap_events, f"{r.name} lacks {missing} events and reported {gap_events}")
    FIGURES["trimmed_reader_missing"] = missing


def log_difference(reference, got):
    """Where a node's log read back departs from the writer's, in words."""
    times = [e.time_us for e in got]
    repeated = len(times) - len(set(times))
    missing = len(set(e.time_us for e in reference) - set(times))
    first = next((i for i, (a, b) in enumerate(zip(reference, got)) if a.crc != b.crc),
                 min(len(reference), len(got)))
    at = lambda events: events[first].time_us if first < len(events) else None  # noqa: E731
    return (f"{len(got)} events against the writer's {len(reference)} ({repeated} repeated, {missing} missing); "
            f"first difference at {first}: {at(got)} where the writer has {at(reference)}")


def check_subscribers(writer, everyone, subs):
    reference = check_logs.reference
    expected = {}
    for r in everyone:
        expected[r.name] = [e for e in reference if fleetlib.wanted(e, r.filters)]

    def drained():
        return all(r.last == (expected[r.name][-1].time_us if expected[r.name] else None) for r in everyone)
    wait_for("every subscriber at the writer's last event", drained, 60, interval=0.5)
    subs.stop()
    bad = []
    for r in everyone:
        times, crcs, faults = fleetlib.resumed_stream(r)
        want = expected[r.name]
        if faults:
            bad.append(f"{r.name}: {faults[:3]}")
        elif list(times) != [e.time_us for e in want] or list(crcs) != [e.crc for e in want]:
            first = next((i for i, (t, e) in enumerate(zip(times, want)) if t != e.time_us), min(len(times), len(want)))
            bad.append(f"{r.name} ({r.filters}, compress={r.compress}): {len(times)} events of {len(want)}, "
                       f"first difference at {first}, {len(r.conns)} connections")
    expect(not bad, f"{len(bad)} subscribers did not get exactly the writer's log:\n" + "\n".join(bad[:10]))
    FIGURES["events_checked"] = sum(len(v) for v in expected.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--long", action="store_true", help="a minute away and 30 s of outage")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    for tool in ("redis-server", "redis-sentinel", "haproxy", "openssl"):
        if shutil.which(tool) is None:
            skip(f"{tool} not found (scripts/setup all installs it)")
    for var in ("TARNWHEEL_SERVER", "TARNWHEEL_FEED"):
        if not os.path.exists(os.environ.get(var, "")):
            skip(f"{var} is not set to an existing file (run through ctest)")
    kids = fleetlib.Children("fleet")
    topo = RedisTopology(kids.path("redis"))
    ok = False
    try:
        scenario(kids, topo, args.long)
        ok = True
    finally:
        if not ok:
            kids.dump_logs()
            topo.dump_logs()
        topo.stop()
        kids.stop_all()
        if not args.keep:
            kids.remove()
        else:
            print(f"kept {kids.dir}")
        print("FIGURES fleet " + json.dumps(FIGURES))
    print("fleet_faults: passed")


if __name__ == "__main__":
    main()

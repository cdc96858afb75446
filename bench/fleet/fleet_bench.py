#!/usr/bin/python3
"""fleet_bench.py -- what the fleet costs and carries, measured side by side in one run on
one Redis (a Unix socket, or loopback TCP with --tcp):

  latency   the latency a reader's subscribers see against the writer's own, at 2,000
            events/s: tarnwheel-load plays the translator, --subscribers on the writer and
            --plain-subscribers (same count, no query) on a reader, one clock
  cpu       the writer's CPU per event with [fleet] and without it (the same [replay] log,
            the same subscribers), alternating, --reps times each, at --cpu-rates
  bus       events per second through Redis to three readers: live (the stand-in at
            --bus-rate into the writer, each reader's received count over a window), and from
            a backlog (three readers started together on --backlog entries)
  catch-up  a reader stopped while --backlog events are appended, then started: events per
            second from its start to /health 200 with every entry it lacked
  memory    Redis used_memory per stream entry after the catch-up's backlog (INFO memory),
            and per hour at 2,000 events/s

Prints one JSON line per measurement ("FLEET <json>") and a summary at the end.

    bench/fleet/fleet_bench.py --build build [--tcp] [--reps 3] [--only latency,cpu,...]
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "fleet"))
import fleetlib  # noqa: E402
from fleetlib import Node, wait_for  # noqa: E402
import redis_topology  # noqa: E402

RESULTS = {}


def emit(name, **values):
    RESULTS[name] = values
    print("FLEET " + json.dumps(dict(measure=name, **values)), flush=True)


class Redis:
    """One redis-server without persistence, on a Unix socket or a loopback port."""

    def __init__(self, kids, tcp):
        self.port = redis_topology.free_port()
        self.sock = kids.path("redis.sock")
        conf = kids.path("redis.conf")
        with open(conf, "w") as f:
            f.write(f"port {self.port}\nbind 127.0.0.1\nunixsocket {self.sock}\nunixsocketperm 700\n"
                    f'dir {kids.dir}\nsave ""\nappendonly no\nprotected-mode no\n')
        self.proc = kids.start("redis", ["redis-server", conf])
        redis_topology.wait_until("redis", lambda: redis_topology.command(self.port, "PING") == "PONG")
        self.address = f"127.0.0.1:{self.port}" if tcp else f"unix:{self.sock}"

    def flush(self):
        redis_topology.command(self.port, "FLUSHALL")

    def used_memory(self):
        return int(redis_topology.info(self.port, "memory")["used_memory"])

    def length(self):
        return redis_topology.command(self.port, "XLEN", fleetlib.STREAM)


def load_tool(build, kids, sock, writer, rate, duration, subscribers, plain_ws=None, warmup=3):
    """Runs tarnwheel-load as the writer's translator; returns its JSON result."""
    argv = [os.path.join(build, "bench", "tarnwheel-load"), "--socket", sock,
            "--ws", f"127.0.0.1:{writer.ws_port}", "--server-pid", str(writer.proc.pid),
            "--subscribers", str(subscribers), "--rate", str(rate), "--warmup", str(warmup),
            "--duration", str(duration), "--sample", "4",
            "--metrics", f"127.0.0.1:{writer.metrics_port}"]
    if plain_ws:
        argv += ["--plain-subscribers", str(subscribers), "--plain-ws", plain_ws]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"tarnwheel-load failed: {out.stderr.strip()[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def fresh(name):
    """A folder of its own for one run's node (a new event log)."""
    return f"{name}-{int(time.monotonic() * 1000)}"


def start_writer(kids, redis, sock, fleet=True, max_len=3_000_000):
    return Node(kids, fresh("writer"), "writer", redis=redis.address, feed_socket=sock,
                max_len=max_len, fleet=fleet, extra='[logging]\nlevel = "warn"\n')


def start_reader(kids, redis, name="reader", max_len=3_000_000):
    return Node(kids, fresh(name), "reader", redis=redis.address, max_len=max_len,
                extra='[logging]\nlevel = "warn"\n').start()


def stop(*nodes):
    for n in nodes:
        if n and n.alive():
            n.interrupt()


def measure_latency(args, kids, redis):
    """p50/p99 of a reader's subscribers against the writer's own, at 2,000 events/s."""
    for rep in range(args.reps):
        redis.flush()
        sock = kids.path(f"lat-{rep}.sock")
        writer = start_writer(kids, redis, sock)
        reader = start_reader(kids, redis)
        # The writer connects to the load tool's socket once it listens (it retries).
        try:
            writer.start(wait_healthy=False)
            result = load_tool(args.build, kids, sock, writer, 2000, args.duration, args.latency_subscribers,
                               plain_ws=f"127.0.0.1:{reader.ws_port}")
        finally:
            stop(reader, writer)
        w50, w99 = result["latency_p50_us"], result["latency_p99_us"]
        r50, r99 = result["plain_latency_p50_us"], result["plain_latency_p99_us"]
        emit(f"latency-{rep}", rate=2000, subscribers_each=args.latency_subscribers,
             writer_p50_us=w50, writer_p99_us=w99, reader_p50_us=r50, reader_p99_us=r99,
             added_p50_us=r50 - w50, added_p99_us=r99 - w99,
             samples=(result["latency_samples"], result["plain_latency_samples"]))


def measure_cpu(args, kids, redis):
    """The writer's CPU per event with and without the fleet, alternating."""
    for rate in args.cpu_rates:
        per = {True: [], False: []}
        for rep in range(args.reps):
            for fleet in (False, True):
                redis.flush()
                sock = kids.path(f"cpu-{rate}-{rep}-{int(fleet)}.sock")
                writer = start_writer(kids, redis, sock, fleet=fleet)
                try:
                    writer.start(wait_healthy=False)
                    result = load_tool(args.build, kids, sock, writer, rate, args.duration, 10)
                finally:
                    stop(writer)
                us = 1e6 * result["server_cpu_s"] / max(1, result["events_published"])
                per[fleet].append(us)
                emit(f"cpu-{rate}-{'on' if fleet else 'off'}-{rep}", rate=rate, fleet=fleet, us_per_event=round(us, 3),
                     events=result["events_published"], cpu_s=result["server_cpu_s"])
        off, on = sorted(per[False])[len(per[False]) // 2], sorted(per[True])[len(per[True]) // 2]
        emit(f"cpu-{rate}", rate=rate, off_us_per_event=round(off, 3), on_us_per_event=round(on, 3),
             added_percent=round(100 * (on - off) / off, 1))


def counter(node, name):
    return node.metric(f"tarnwheel_server_fleet_{name}")


def measure_bus(args, kids, redis):
    """Events per second through Redis to three readers, two ways: live, the stand-in at
    --bus-rate into the writer with the readers following (each reader's received count over
    the window, and how long they take to drain once the feed stops); and from a backlog,
    three readers started together on --backlog entries the writer appended while they were
    away (no translator competing for the cores)."""
    redis.flush()
    sock = kids.path("bus.sock")
    writer = start_writer(kids, redis, sock)
    readers = [start_reader(kids, redis, f"bus-reader-{i}") for i in range(3)]
    feed = None
    try:
        writer.start(wait_healthy=False)
        feed = fleetlib.start_feed(kids, sock, args.bus_rate)
        time.sleep(3)
        before = [counter(r, "received_total") for r in readers]
        appended0 = counter(writer, "appended_total")
        t0 = time.monotonic()
        time.sleep(args.duration)
        after = [counter(r, "received_total") for r in readers]
        appended1 = counter(writer, "appended_total")
        secs = time.monotonic() - t0
        fleetlib.Children.stop(feed)
        feed = None
        t1 = time.monotonic()
        total = counter(writer, "appended_total")
        wait_for("the readers to drain", lambda: all(counter(r, "received_total") >= total for r in readers), 300, 0.05)
        rates = [(a - b) / secs for a, b in zip(after, before)]
        emit("bus-live", readers=3, feed_rate=args.bus_rate, seconds=round(secs, 1),
             writer_appended_per_s=round((appended1 - appended0) / secs),
             reader_received_per_s=[round(x) for x in rates], min_reader_per_s=round(min(rates)),
             drained_after_feed_stopped_s=round(time.monotonic() - t1, 2))

        for r in readers:
            r.interrupt()
        feed = fleetlib.start_feed(kids, sock, "max")
        base, total = append_backlog(writer, feed, args.backlog)
        feed = None
        t0 = time.monotonic()
        for r in readers:
            r.start(wait_healthy=False)
        wait_for("three readers caught up", lambda: all(counter(r, "received_total") >= total - base for r in readers)
                 and all(r.health()[0] == 200 for r in readers), 300, 0.05)
        secs = time.monotonic() - t0
        emit("bus-backlog", readers=3, backlog=int(total - base), seconds=round(secs, 2),
             per_reader_per_s=round((total - base) / secs), together_per_s=round(3 * (total - base) / secs))
    finally:
        if feed:
            fleetlib.Children.stop(feed)
        stop(*readers, writer)


def append_backlog(writer, feed, backlog):
    """Lets the running `feed` go on until the writer has appended `backlog` more entries,
    then stops it; returns the writer's appended count before and after."""
    base = counter(writer, "appended_total")
    wait_for(f"{backlog} entries appended", lambda: counter(writer, "appended_total") >= base + backlog, 300,
             interval=0.2)
    fleetlib.Children.stop(feed)
    return base, counter(writer, "appended_total")


def measure_catch_up(args, kids, redis):
    """A reader away while `backlog` entries are appended: its catch-up rate. Then the
    Redis memory those entries take."""
    redis.flush()
    mem0 = redis.used_memory()
    sock = kids.path("catch.sock")
    writer = start_writer(kids, redis, sock)
    reader = start_reader(kids, redis, "catch-reader")
    feed = None
    try:
        writer.start(wait_healthy=False)
        feed = fleetlib.start_feed(kids, sock, "max")
        wait_for("the reader to follow", lambda: counter(reader, "received_total") > 1000, 30)
        reader.interrupt()
        base, total = append_backlog(writer, feed, args.backlog)
        feed = None
        length = redis.length()
        mem1 = redis.used_memory()
        t0 = time.monotonic()
        reader.start(wait_healthy=False)
        wait_for("the reader caught up", lambda: reader.health()[0] == 200 and counter(reader, "lag_events") == 0,
                 300, interval=0.05)
        secs = time.monotonic() - t0
        received = counter(reader, "received_total")
        emit("catch-up", backlog=int(total - base), received=int(received), seconds=round(secs, 2),
             events_per_s=round(received / secs))
        per_entry = (mem1 - mem0) / length
        emit("memory", entries=length, used_memory_bytes=mem1 - mem0, bytes_per_entry=round(per_entry),
             gb_per_hour_at_2000=round(per_entry * 2000 * 3600 / 1e9, 2))
    finally:
        if feed:
            fleetlib.Children.stop(feed)
        stop(reader, writer)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--tcp", action="store_true", help="Redis on loopback TCP instead of a Unix socket")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--duration", type=float, default=10)
    parser.add_argument("--latency-subscribers", type=int, default=10)
    parser.add_argument("--cpu-rates", default="2000,20000")
    parser.add_argument("--backlog", type=int, default=300_000)
    parser.add_argument("--bus-rate", default="50000", help="the stand-in's rate in the live bus run (or max)")
    parser.add_argument("--only", default="latency,cpu,bus,catch-up")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.cpu_rates = [int(x) for x in args.cpu_rates.split(",")]
    os.environ.setdefault("TARNWHEEL_SERVER", os.path.join(args.build, "server", "tarnwheel-server"))
    os.environ.setdefault("TARNWHEEL_FEED", os.path.join(args.build, "tools", "feed", "tarnwheel-feed"))
    kids = fleetlib.Children("fleet-bench")
    try:
        redis = Redis(kids, args.tcp)
        steps = {"latency": measure_latency, "cpu": measure_cpu, "bus": measure_bus, "catch-up": measure_catch_up}
        for name in args.only.split(","):
            steps[name](args, kids, redis)
    except BaseException:
        kids.dump_logs()
        raise
    finally:
        kids.stop_all()
        if not args.keep:
            kids.remove()
    print(f"load average {os.getloadavg()[0]:.1f}, redis over {'TCP' if args.tcp else 'a Unix socket'}")
    for name, values in RESULTS.items():
        print(f"{name}: {values}")


if __name__ == "__main__":
    main()

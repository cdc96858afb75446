"""fleetlib.py -- the pieces of a fleet on loopback for its tests and benchmarks: child
processes that die with the test, fleet daemons (a writer and readers sharing one Redis
stream), the translator stand-in, and recording subscribers that keep, per connection,
the time_us and a checksum of every event they were sent, so that what they received can be
compared with the writer's log afterwards.

Every child is started from the main thread with a parent-death signal (see
redis_topology.py), and Children.stop_all() ends what is left, also after a failure.
"""
import array
import asyncio
import base64
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import zlib

from redis_topology import _die_with_parent, free_port
from wsframes import decompress, ws_read  # tests/support, put on the path by redis_topology

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TARNWHEEL_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
STREAM = "tarnwheel:events"
# tarnwheel-feed's generated events are stamped from this time on, one millisecond apart
# (without --stamp): every event's time_us is its own, so time_us names an event.
SYNTHETIC_START = 1_735_689_600_000_000
# The synthetic stamps lie in the past: a retention that keeps them all.
RETENTION_SECONDS = 10 * 365 * 86400


def wait_for(what, predicate, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def http_get(port, path, timeout=5):
    """(status, body) of GET http://127.0.0.1:port/path; (0, "") when nothing answered."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, ConnectionError, TimeoutError, socket.timeout):
        return 0, ""


def parse_metrics(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name] = float(value)
    return out


class Children:
    """Child processes with their output in files of one temporary folder."""

    def __init__(self, name):
        self.dir = tempfile.mkdtemp(prefix=f"tarnwheel-{name}-", dir="/tmp")
        self.procs = []

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def start(self, label, argv, env=None, log_name=None):
        log = open(self.path(log_name or f"{label}.log"), "ab")
        full_env = dict(os.environ, NO_COLOR="1")
        full_env.update(env or {})
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=full_env, preexec_fn=_die_with_parent)
        log.close()
        p.label, p.log_path = label, log.name
        self.procs.append(p)
        return p

    def log(self, p):
        with open(p.log_path, errors="replace") as f:
            return f.read()

    @staticmethod
    def stop(p, sig=signal.SIGINT, timeout=30):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                self.stop(p, timeout=10)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def dump_logs(self, tail=3000):
        seen = set()
        for p in self.procs:
            if p.log_path in seen:
                continue
            seen.add(p.log_path)
            print(f"----- {p.label} (exit {p.poll()}) -----")
            print(self.log(p)[-tail:])


def start_feed(kids, socket_path, rate, stamp=False, seed=1):
    """tarnwheel-feed listening on socket_path; returns once the socket exists."""
    argv = [os.environ["TARNWHEEL_FEED"], "--socket", socket_path, "--rate", str(rate),
            "--seed", str(seed), "--quiet"]
    if stamp:
        argv.append("--stamp")
    p = kids.start("feed", argv)
    wait_for("the feed's socket", lambda: os.path.exists(socket_path) or p.poll() is not None)
    assert p.poll() is None, f"feed exited: {kids.log(p)}"
    return p


class Node:
    """One fleet daemon: its folder (configuration, event log) outlives its process, so it
    can be killed and started again on the same log and ports."""

    def __init__(self, kids, name, role, redis=None, sentinels=None, feed_socket=None,
                 max_len=1_000_000, stale_after_ms=3000, extra="", fleet=True):
        self.kids, self.name, self.role = kids, name, role
        self.ws_port, self.metrics_port = free_port(), free_port()
        self.folder = kids.path(name)
        os.makedirs(self.folder, exist_ok=True)
        self.config = os.path.join(self.folder, "tarnwheel.toml")
        with open(self.config, "w") as f:
            f.write("[server]\n")
            if feed_socket:
                f.write(f'ipc_socket_path = "{feed_socket}"\n')
            f.write(f'ws_bind = "127.0.0.1:{self.ws_port}"\nmax_subscribers = 5000\n'
                    f'[server.metrics]\nbind = "127.0.0.1:{self.metrics_port}"\n'
                    f'[replay]\npath = "{os.path.join(self.folder, "log")}"\n'
                    f"retention_seconds = {RETENTION_SECONDS}\nmax_bytes = {4 << 30}\n")
            if fleet:
                f.write(f'[fleet]\nrole = "{role}"\nstream = "{STREAM}"\nmax_len = {max_len}\n'
                        f"stale_after_ms = {stale_after_ms}\n")
                if sentinels:
                    f.write("sentinels = [" + ", ".join(f'"{s}"' for s in sentinels) + ']\n'
                            'master_name = "tarnwheel"\n')
                else:
                    f.write(f'redis = "{redis}"\n')
            f.write(extra)
        self.proc = None
        self.starts = 0

    def start(self, wait_healthy=True, timeout=60):
        self.starts += 1
        self.proc = self.kids.start(self.name, [os.environ["TARNWHEEL_SERVER"], "--config", self.config],
                                    env={"TARNWHEEL_LOG": "info"}, log_name=f"{self.name}.log")
        wait_for(f"{self.name} listening", self._listening, timeout)
        if wait_healthy:
            wait_for(f"{self.name} /health 200", lambda: self.health()[0] == 200, timeout)
        return self

    def _listening(self):
        assert self.proc.poll() is None, f"{self.name} exited:\n{self.kids.log(self.proc)[-3000:]}"
        return http_get(self.metrics_port, "/metrics")[0] == 200 and http_get(self.ws_port, "/health")[0] != 0

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill9(self):
        self.proc.kill()
        self.proc.wait()

    def interrupt(self):
        return Children.stop(self.proc)

    def health(self):
        return http_get(self.ws_port, "/health")

    def metrics(self):
        status, text = http_get(self.metrics_port, "/metrics", timeout=10)
        assert status == 200, f"{self.name} /metrics answered {status}"
        return parse_metrics(text)

    def metric(self, name, default=0.0):
        return self.metrics().get(name, default)

    def log_text(self):
        with open(os.path.join(self.kids.dir, f"{self.name}.log"), errors="replace") as f:
            return f.read()

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------------------
# Subscribers: a small RFC 6455 client (server frames are never masked).
# ---------------------------------------------------------------------------------------


class Refused(Exception):
    pass


async def ws_open(port, query, source="127.0.0.1", timeout=10):
    """A subscriber's connection to 127.0.0.1:port from `source`, after the handshake;
    Refused (with the status line) when the answer is not 101."""
    sock = socket.socket()
    sock.setblocking(False)
    try:
        sock.bind((source, 0))
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)), timeout)
    except BaseException:
        sock.close()
        raise
    reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 22)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write((f"GET /subscribe?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                  f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
    try:
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except BaseException:
        writer.transport.abort()
        raise
    if not head.startswith(b"HTTP/1.1 101"):
        writer.transport.abort()
        raise Refused(head.split(b"\r\n", 1)[0].decode(errors="replace"))
    return reader, writer


_TIME_US = re.compile(rb'"time_us":(-?\d+)')


def event_text(opcode, payload):
    """The JSON text of one event message (binary messages are zstd frames)."""
    return decompress(payload) if opcode == 2 else payload


def time_us(text):
    return int(_TIME_US.search(text).group(1))


class Connection:
    """What one connection of a recording subscriber got: the cursor it asked for, and the
    time_us and CRC-32 of each event in arrival order."""

    __slots__ = ("cursor", "times", "crcs", "opened", "ended", "why")

    def __init__(self, cursor):
        self.cursor = cursor
        self.times, self.crcs = array.array("q"), array.array("L")
        self.opened, self.ended, self.why = time.monotonic(), None, None


class Recorder:
    """A subscriber that follows the stream for the whole test, through the front, and
    after every lost connection comes back with ?cursor= set to the last time_us it
    received, as docs/subscribing.md tells clients to. `arrivals`, when kept, holds the
    monotonic arrival time of every event (the pause measurements)."""

    def __init__(self, name, port, filters, compress, source, start_cursor, keep_arrivals=False):
        self.name, self.port, self.filters, self.compress, self.source = name, port, filters, compress, source
        self.start_cursor = start_cursor
        self.conns = []
        self.refusals = 0
        self.arrivals = array.array("d") if keep_arrivals else None
        self.received = 0
        self.last = None
        self.connected = False

    def query(self, cursor):
        parts = [f"cursor={cursor}"]
        for key, values in self.filters.items():
            parts += [f"{key}={v}" for v in values]
        if self.compress:
            parts.append("compress=true")
        return "&".join(parts)

    async def run(self):
        """Follows the stream until cancelled."""
        backoff = 0.2
        while True:
            cursor = self.last if self.last is not None else self.start_cursor
            try:
                reader, writer = await ws_open(self.port, self.query(cursor), self.source)
            except (Refused, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                self.refusals += 1
                await asyncio.sleep(backoff * (0.5 + random.random()))
                backoff = min(backoff * 2, 2.0)
                continue
            backoff = 0.2
            conn = Connection(cursor)
            self.conns.append(conn)
            self.connected = True
            try:
                await self._read(reader, conn)
            except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
                conn.why = type(e).__name__
            except asyncio.CancelledError:
                conn.why = "stopped"
                raise
            finally:
                conn.ended = time.monotonic()
                self.connected = False
                writer.transport.abort()

    async def _read(self, reader, conn):
        times, crcs, arrivals = conn.times, conn.crcs, self.arrivals
        while True:
            op, payload = await ws_read(reader)
            if op == 8:
                conn.why = "close frame"
                return
            if op in (1, 2):
                text = event_text(op, payload)
                t = time_us(text)
                times.append(t)
                crcs.append(zlib.crc32(text))
                if arrivals is not None:
                    arrivals.append(time.monotonic())
                self.received += 1
                self.last = t

    def reconnections_between(self, since, until):
        """How many of its connections ended in [since, until]."""
        return sum(1 for c in self.conns if c.ended is not None and since <= c.ended <= until)

    def longest_silence(self, since, until):
        """The longest time without an event in [since, until] (arrivals kept)."""
        marks = [since] + [a for a in self.arrivals if since <= a <= until] + [until]
        return max(b - a for a, b in zip(marks, marks[1:]))


def resumed_stream(rec):
    """The events a client following the documented rule ends up with: each connection's
    events, less the repeats at the start of a resumed one. Returns (times, crcs, faults):
    a fault is an event before the cursor, a repeat that differs, or an event out of order."""
    times, crcs, faults = array.array("q"), array.array("L"), []
    for n, conn in enumerate(rec.conns):
        for t, crc in zip(conn.times, conn.crcs):
            if t < conn.cursor:
                faults.append(f"connection {n}: event {t} before its cursor {conn.cursor}")
                continue
            if times and t <= times[-1]:
                # The one repeat a resumed connection may start with: the cursor's own event.
                if t == times[-1] == conn.cursor and crc == crcs[-1]:
                    continue
                faults.append(f"connection {n}: event {t} after {times[-1]} (repeat or out of order)")
                continue
            times.append(t)
            crcs.append(crc)
    return times, crcs, faults


class LogEvent:
    __slots__ = ("time_us", "crc", "did", "collection", "text")

    def __init__(self, text, keep_text):
        self.time_us, self.crc = time_us(text), zlib.crc32(text)
        m = re.search(rb'^\{"did":"([^"]+)"', text)
        self.did = m.group(1).decode() if m else None
        c = re.search(rb'"kind":"commit","commit":\{"rev":"[^"]*","operation":"[^"]*","collection":"([^"]+)"', text)
        self.collection = c.group(1).decode() if c else None
        self.text = text if keep_text else None


def wanted(event, filters):
    """Whether a subscriber with these filters (wantedDids / wantedCollections) gets event."""
    dids, collections = filters.get("wantedDids"), filters.get("wantedCollections")
    if dids and event.did not in dids:
        return False
    if collections and event.collection not in collections:
        return False
    return True


async def dump_log(port, cursor, quiet=1.5, keep_text=True, timeout=120):
    """Every event a node's log holds from `cursor` on, as a subscriber with that cursor gets
    them directly from the node, read until `quiet` seconds pass without one (call it once
    nothing is published any more)."""
    reader, writer = await ws_open(port, f"cursor={cursor}")
    events = []
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            try:
                op, payload = await asyncio.wait_for(ws_read(reader), quiet)
            except asyncio.TimeoutError:
                break
            if op == 8:
                break
            if op == 1:
                events.append(LogEvent(payload, keep_text))
    finally:
        writer.transport.abort()
    return events

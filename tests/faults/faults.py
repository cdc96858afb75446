#!/usr/bin/python3
# faults.py -- fault tests against the built daemon: a killed translator, subscriber churn,
# stalled and misbehaving subscribers, connection floods, descriptor exhaustion, maximum
# frames, replay from the event log (resuming, restarts, SIGKILL, retention, filters,
# slow and departing replay clients, and no effect without it; a damaged log, a power loss,
# a file system out of inodes), and the soak run. Loopback only; every daemon gets its own
# temporary folder and free ports. A scenario that cannot run here (replay_no_inodes
# without root) prints "SKIPPED <scenario>: <why>" and, with nothing failed, the exit
# status is 77.
#
#   faults.py --daemon build/server/tarnwheel-server [--long] SCENARIO...
#   faults.py --daemon ... soak [--minutes 10] [--valgrind]
#
# Each scenario prints one line "FIGURES <scenario> <json>" with what it measured and
# exits non-zero on the first broken expectation. --long runs the larger versions whose
# figures docs/reliability.md records.
import argparse
import asyncio
import base64
import errno
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TRANSLATOR = os.path.join(HERE, "translator.py")

sys.path.insert(0, os.path.join(HERE, "..", "support"))
from ports import free_port  # noqa: E402
from wsframes import decompress, ws_read  # noqa: E402

PYTHON = "/usr/bin/python3"


class Failure(Exception):
    pass


class Skipped(Exception):
    """The scenario cannot run here (e.g. it needs root); the reason is printed."""


def expect(cond, what):
    if not cond:
        raise Failure(what)


def http_status(port, path):
    """The status of GET path, or None when no answer came within 5 s."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except Exception:
        return None


# ---------------------------------------------------------------------------------------
# The daemon and the test translator
# ---------------------------------------------------------------------------------------


class Daemon:
    """tarnwheel-server on its own temporary folder, socket path and free ports.

    The translator's listening socket belongs to the harness: each test translator inherits
    it, so a killed translator's successor accepts the daemon's next connection at once
    (as under socket activation) and the restart costs no failed connects."""

    def __init__(self, binary, per_subscriber_buffer=4096, max_subscribers=100000, nofile=None, valgrind=None,
                 env_extra=None, replay=None, hub_max_bytes=None, replay_path=None, server_extra=""):
        self.dir = tempfile.mkdtemp(prefix="tarnwheel-faults-")
        self.sock_path = os.path.join(self.dir, "translator.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.sock_path)
        self.listener.listen(16)
        self.listener.set_inheritable(True)
        self.ws_port = free_port()
        self.metrics_port = free_port()
        self.config = os.path.join(self.dir, "tarnwheel.toml")
        with open(self.config, "w") as f:
            f.write(
                f'[server]\nipc_socket_path = "{self.sock_path}"\nws_bind = "127.0.0.1:{self.ws_port}"\n'
                f"max_subscribers = {max_subscribers}\nper_subscriber_buffer = {per_subscriber_buffer}\n"
                + (f"hub_max_bytes = {hub_max_bytes}\n" if hub_max_bytes is not None else "") + server_extra +
                f'[server.metrics]\nbind = "127.0.0.1:{self.metrics_port}"\n'
            )
            if replay is not None:
                # An event log (a [replay] table): `replay` holds its keys besides the path,
                # which is in the daemon's folder unless given.
                self.replay_path = replay_path or os.path.join(self.dir, "replay")
                f.write(f'[replay]\npath = "{self.replay_path}"\n')
                for key, value in replay.items():
                    f.write(f"{key} = {value}\n")
        self.log_path = os.path.join(self.dir, "daemon.log")
        self.log = open(self.log_path, "wb")
        self.binary, self.nofile, self.valgrind, self.env_extra = binary, nofile, valgrind, env_extra
        self.next_seq = 1
        self.start()

    def start(self):
        """Starts the daemon on this folder's configuration and waits until it serves."""
        env = dict(os.environ, NO_COLOR="1", TARNWHEEL_LOG="info", **(self.env_extra or {}))
        nofile, valgrind = self.nofile, self.valgrind

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        cmd = [self.binary, "--config", self.config]
        if valgrind:
            cmd = valgrind + cmd
        listening_before = self.log_count("WS server listening")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, env=env, preexec_fn=limits)
        deadline = time.monotonic() + (120 if valgrind else 30)
        while time.monotonic() < deadline:
            if self.log_count("WS server listening") > listening_before and http_status(self.metrics_port, "/metrics") == 200:
                return
            expect(self.proc.poll() is None, f"daemon exited early:\n{self.log_text()}")
            time.sleep(0.05)
        raise Failure("daemon did not start listening")

    def log_text(self) -> str:
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def log_has(self, text) -> bool:
        return text in self.log_text()

    def log_count(self, text) -> int:
        return self.log_text().count(text)


    def metrics(self) -> dict:
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=10) as r:
            text = r.read().decode()
        out = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                out[name] = float(value)
        return out

    def rss_kib(self) -> int:
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def alive(self) -> bool:
        return self.proc.poll() is None

    def kill9(self):
        """Ends the daemon by SIGKILL: nothing of it runs after the signal."""
        self.proc.kill()
        self.proc.wait()

    def interrupt(self) -> int:
        """Stops the daemon with SIGINT, as an operator would, leaving the folder for a restart."""
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=60)

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.listener.close()
        self.log.close()
        return self.proc.returncode

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    async def translator(self, count, cut=0, rate=0, size=0, invalid=False, base=0, shape="string"):
        """Runs one test translator to its death; returns the sequence numbers of the frames it
        wrote completely (the frame it was cut in, if any, is never among them)."""
        start = self.next_seq
        args = [PYTHON, TRANSLATOR, "--fd", str(self.listener.fileno()), "--start", str(start),
                "--count", str(count), "--cut", str(cut), "--rate", str(rate), "--size", str(size),
                "--base", str(base), "--shape", shape]
        if invalid:
            args.append("--invalid")
        proc = await asyncio.create_subprocess_exec(*args, pass_fds=[self.listener.fileno()])
        try:
            code = await proc.wait()
        except asyncio.CancelledError:
            proc.kill()  # a feeder stopped by its scenario dies like any other translator
            await proc.wait()
            raise
        expect(code == -signal.SIGKILL, f"translator ended with {code}")
        self.next_seq = start + count + 1
        return list(range(base + start, base + start + count))


# The sanitizer the daemon under test was built with ("address", "thread" or none).
SANITIZER = ""


def metric(m, name, default=0.0):
    return m.get(name, default)


def opened_and_dropouts(m):
    opened = metric(m, 'tarnwheel_server_subscribers_total{outcome="opened"}')
    dropouts = sum(v for k, v in m.items() if k.startswith("tarnwheel_server_subscriber_dropouts_total"))
    return opened, dropouts


# ---------------------------------------------------------------------------------------
# A small WebSocket client: enough of RFC 6455 to subscribe, read unmasked server frames
# and misbehave on purpose.
# ---------------------------------------------------------------------------------------


async def ws_open(port, query="", rcvbuf=None, limit=1 << 24):
    """A subscriber's connection after the handshake: the stream reader takes up to twice
    `limit` bytes from the socket ahead of what is read from it."""
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    reader, writer = await asyncio.open_connection(sock=sock, limit=limit)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(
        (f"GET /subscribe{'?' + query if query else ''} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
         f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        writer.close()
        raise Failure(f"handshake refused: {head[:80]!r}")
    return reader, writer


def time_us_of(opcode: int, payload: bytes) -> int:
    """time_us of one event message: text is JSON, binary a zstd frame made with our
    dictionary."""
    if opcode == 2:
        payload = decompress(payload)
    return json.loads(payload)["time_us"]


class Subscriber:
    """A live subscriber that records the time_us of every event it receives."""

    def __init__(self, port, query="", keep_raw=True):
        self.port, self.query, self.keep_raw = port, query, keep_raw
        self.seen = []
        self.raw = []  # (opcode, payload) of every message, as it came
        self.closed = None
        self.task = None

    async def start(self):
        self.reader, self.writer = await ws_open(self.port, self.query)
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        try:
            while True:
                op, payload = await ws_read(self.reader)
                if op == 8:
                    self.closed = "close frame"
                    return
                self.seen.append(time_us_of(op, payload))
                if self.keep_raw:
                    self.raw.append((op, payload))
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            self.closed = repr(e)

    async def wait_for(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.seen) < n and time.monotonic() < deadline and self.closed is None:
            await asyncio.sleep(0.05)

    def close(self):
        if self.task:
            self.task.cancel()
        self.writer.transport.abort()


async def wait_metric(d, pred, timeout):
    deadline = time.monotonic() + timeout
    while True:
        m = await asyncio.to_thread(d.metrics)
        if pred(m) or time.monotonic() > deadline:
            return m
        await asyncio.sleep(0.1)


def connected(m):
    return metric(m, "tarnwheel_server_subscribers_connected")


# ---------------------------------------------------------------------------------------
# Scenarios
# ---------------------------------------------------------------------------------------


async def translator_restarts(binary, long):
    """The translator is killed (SIGKILL) after a random number of frames, every other time
    in the middle of a frame, and restarted; two subscribers must see every completely
    written frame exactly once, in order."""
    restarts = 200 if long else 16
    d = Daemon(binary)
    try:
        subs = [Subscriber(d.ws_port), Subscriber(d.ws_port, "compress=true")]
        for s in subs:
            await s.start()
        await wait_metric(d, lambda m: connected(m) == 2, 20)
        expected, cuts = [], {"boundary": 0, "in_prefix": 0, "in_payload": 0}
        rng = random.Random(7)
        t0 = time.monotonic()
        for i in range(restarts):
            count = rng.randint(1, 300)
            if i % 2:
                cut = 0
            else:
                cut = rng.choice([rng.randint(1, 3), rng.randint(4, 400)])
            cuts["boundary" if cut == 0 else "in_prefix" if cut < 4 else "in_payload"] += 1
            expected += await d.translator(count, cut=cut, rate=0 if i % 3 else 20000)
        for s in subs:
            await s.wait_for(len(expected), 60)
        elapsed = time.monotonic() - t0
        for s in subs:
            expect(s.closed is None, f"subscriber cut off: {s.closed}")
            expect(s.seen == expected, f"received {len(s.seen)} events, expected {len(expected)}; "
                   f"first difference at {next((i for i, (a, b) in enumerate(zip(s.seen, expected)) if a != b), None)}")
        expect(d.alive(), "daemon died")
        connects = d.log_count("connected to translator")
        expect(connects == restarts, f"{connects} connections for {restarts} translators")
        early = d.log_count("early eof")
        expect(early == cuts["in_payload"], f"{early} early eof records, {cuts['in_payload']} cuts in a payload")
        for s in subs:
            s.close()
        return {"restarts": restarts, **cuts, "events_expected": len(expected),
                "events_received_each": len(subs[0].seen), "subscribers": len(subs), "seconds": round(elapsed, 1)}
    finally:
        expect(d.stop() == 0, "daemon exit status")
        d.cleanup()


async def churn_client(port, rng, stats):
    kind = rng.random()
    try:
        if kind < 0.1:
            # Goes away in the middle of its request: must never become a session.
            r, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(b"GET /subscribe HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: webs")
            await w.drain()
            w.transport.abort()
            stats["half_requests"] += 1
            return
        query = rng.choice(["", "compress=true", "wantedDids=did:plc:" + "0" * 24 + ",did:plc:" + "0" * 23 + "1",
                            "wantedCollections=org.demo.feed.post"])
        reader, writer = await ws_open(port, query)
        stats["handshakes"] += 1
        for _ in range(rng.randint(0, 5)):
            await asyncio.wait_for(ws_read(reader), 10)
        how = rng.random()
        if how < 0.4:
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()  # reset
        elif how < 0.7:
            writer.write(b"\x88\x80" + os.urandom(4))  # masked Close frame, then close
            await writer.drain()
            writer.close()
        else:
            writer.close()
    except (ConnectionError, asyncio.IncompleteReadError, asyncio.TimeoutError, Failure) as e:
        stats["errors"] += 1
        stats["last_error"] = repr(e)


async def subscriber_churn(binary, long):
    """Thousands of subscribers connect and go away (reset, close frame, plain close, or in
    the middle of the request) while events stream; afterwards the gauge is 0 and every
    opened session is counted out exactly once."""
    total = 10000 if long else 1500
    parallel = 50
    d = Daemon(binary)
    try:
        # A background stream, cancelled at the end; bounded (30 minutes of it), since a
        # translator that ends early makes translator() build the list of what it wrote.
        feeder = asyncio.create_task(d.translator(2000 * 1800, rate=2000))
        await asyncio.sleep(0.5)
        rng = random.Random(11)
        stats = {"handshakes": 0, "half_requests": 0, "errors": 0, "last_error": ""}
        t0 = time.monotonic()
        sem = asyncio.Semaphore(parallel)

        async def one(i):
            async with sem:
                await churn_client(d.ws_port, random.Random(i), stats)

        await asyncio.gather(*(one(i) for i in range(total)))
        elapsed = time.monotonic() - t0
        # Sessions notice a vanished client at their next failed send; events keep flowing.
        m = await wait_metric(d, lambda m: connected(m) == 0, 30)
        opened, dropouts = opened_and_dropouts(m)
        feeder.cancel()
        expect(connected(m) == 0, f"gauge is {connected(m)} after churn")
        expect(opened == dropouts, f"opened {opened} != dropouts {dropouts}")
        expect(opened == stats["handshakes"], f"opened {opened}, handshakes {stats['handshakes']}")
        expect(stats["errors"] == 0, f"{stats['errors']} client errors, last {stats['last_error']}")
        expect(d.alive(), "daemon died")
        return {"clients": total, "handshakes": stats["handshakes"], "half_requests": stats["half_requests"],
                "opened": opened, "dropouts": dropouts, "seconds": round(elapsed, 1),
                "connects_per_s": round(total / elapsed), "rss_mib": round(d.rss_kib() / 1024, 1)}
    finally:
        d.stop()
        d.cleanup()


async def stalled_subscribers(binary, long):
    """Subscribers that never read, beside live ones, at a high event rate: the live ones
    get every event; in the long run the stalled ones are dropped by the 30 s send bound."""
    rate = 5000
    seconds = 45 if long else 8
    stalled_n, live_n = 20, 3
    d = Daemon(binary, per_subscriber_buffer=65536)
    stalled = []
    try:
        live = [Subscriber(d.ws_port) for _ in range(live_n)]
        for s in live:
            await s.start()
        for i in range(stalled_n):
            r, w = await ws_open(d.ws_port, "compress=true" if i % 2 else "", rcvbuf=4096)
            w.transport.pause_reading()  # never reads again
            stalled.append((r, w))
        await wait_metric(d, lambda m: connected(m) == live_n + stalled_n, 20)
        t0 = time.monotonic()
        expected = await d.translator(rate * seconds, rate=rate)
        for s in live:
            await s.wait_for(len(expected), 60)
        elapsed = time.monotonic() - t0
        for s in live:
            expect(s.seen == expected, f"live subscriber got {len(s.seen)} of {len(expected)} events")
        m = await wait_metric(d, lambda m: True, 0)
        figures = {"rate": rate, "events": len(expected), "live": live_n, "stalled": stalled_n,
                   "seconds": round(elapsed, 1), "lagged_events": metric(m, "tarnwheel_server_subscriber_events_lagged_total")}
        if long:
            dropped = metric(m, 'tarnwheel_server_subscriber_dropouts_total{reason="send_error"}')
            expect(dropped == stalled_n, f"{dropped} stalled subscribers dropped of {stalled_n}")
            expect(connected(m) == live_n, f"gauge {connected(m)}")
            figures["stalled_dropped"] = dropped
        for s in live:
            s.close()
        return figures
    finally:
        for r, w in stalled:
            w.transport.abort()
        d.stop()
        d.cleanup()


async def timed_get(port, path):
    """(answered with 200, seconds taken)"""
    t0 = time.monotonic()
    status = await asyncio.to_thread(http_status, port, path)
    return status == 200, time.monotonic() - t0


async def connection_flood(binary, long):
    """Idle connections and clients that dribble their headers, on both listeners: the
    daemon keeps answering others at once and keeps streaming; the HTTP time limits end
    the flood (long run)."""
    per_listener = 400
    d = Daemon(binary)
    flood = []
    try:
        live = Subscriber(d.ws_port)
        await live.start()
        feeder = asyncio.create_task(d.translator(1000 * 1800, rate=1000))  # bounded, as in subscriber_churn
        for port in (d.ws_port, d.metrics_port):
            for i in range(per_listener):
                r, w = await asyncio.open_connection("127.0.0.1", port)
                if i % 2:
                    w.write(b"GET /health HTTP/1.1\r\nHost: x\r\n")
                flood.append((r, w, i % 2 == 1))

        async def dribble():
            while True:
                for r, w, slow in flood:
                    if slow and not w.is_closing():
                        w.write(b"X")
                await asyncio.sleep(1)

        dribbler = asyncio.create_task(dribble())
        worst = 0.0
        for _ in range(20):
            for port, path in ((d.ws_port, "/health"), (d.ws_port, "/metrics"), (d.metrics_port, "/metrics")):
                ok, took = await timed_get(port, path)
                expect(ok, f"{path} on {port} not answered during the flood")
                worst = max(worst, took)
        before = len(live.seen)
        await asyncio.sleep(2)
        expect(len(live.seen) > before + 1000, "streaming stalled during the flood")
        figures = {"flood_connections": 2 * per_listener, "requests_answered": 60, "worst_latency_ms": round(worst * 1000)}
        if long:
            # The request time limit (30 s from accept) ends every flood connection.
            await asyncio.sleep(35)
            still = 0
            for r, w, slow in flood:
                try:
                    await asyncio.wait_for(r.read(), 0.5)  # returns at end of stream
                except asyncio.TimeoutError:
                    still += 1
                except ConnectionError:
                    pass
            expect(still == 0, f"{still} flood connections still open after 35 s")
            figures["flood_closed_by_daemon"] = 2 * per_listener - still
        dribbler.cancel()
        feeder.cancel()
        live.close()
        return figures
    finally:
        for r, w, _ in flood:
            w.transport.abort()
        d.stop()
        d.cleanup()


async def descriptor_exhaustion(binary, long):
    """With RLIMIT_NOFILE 64, subscribers beyond the limit make accept fail: the daemon logs
    "accept error" with its one-second pause, keeps running, and serves again once
    descriptors are free. (Idle HTTP clients cannot get that far: each listener holds at
    most its share of the descriptors, and a subscriber leaves that share once upgraded,
    so the flood is of subscribers whose handshakes are sent and never read.)"""
    d = Daemon(binary, nofile=64)
    held = []
    try:
        for _ in range(120):
            s = socket.socket()
            s.connect(("127.0.0.1", d.ws_port))
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                       f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n")
                      .encode())
            held.append(s)
        deadline = time.monotonic() + 20
        while not d.log_has("accept error: Too many open files") and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        expect(d.log_has("accept error: Too many open files"), "no accept error logged")
        # One error a second at most after the pause: compare what is logged over a measured
        # span, so that a slow test process (a loaded machine) cannot make it look too many.
        first, since = d.log_count("accept error:"), time.monotonic()
        await asyncio.sleep(3)
        errors = d.log_count("accept error:") - first
        span = time.monotonic() - since
        expect(errors <= span + 2, f"{errors} accept errors in {span:.1f} s: the pause is not working")
        expect(d.alive(), "daemon died")
        for s in held:
            s.close()
        t0 = time.monotonic()
        ok = False
        while not ok and time.monotonic() - t0 < 20:
            ok, _ = await timed_get(d.ws_port, "/metrics")
        expect(ok, "not serving after descriptors came back")
        recovered = time.monotonic() - t0
        sub = Subscriber(d.ws_port)
        await sub.start()
        expected = await d.translator(100)
        await sub.wait_for(100, 20)
        expect(sub.seen == expected, "subscriber after recovery missed events")
        sub.close()
        return {"nofile": 64, "connections_held": len(held), "accept_errors_logged": d.log_count("accept error:"),
                "recovery_s": round(recovered, 2)}
    finally:
        for s in held:
            s.close()
        d.stop()
        d.cleanup()


def undecodable_logged(d) -> int:
    """Undecodable frames the log accounts for: their records, and the counts of the records
    the rate limit held back."""
    text = d.log_text()
    held = sum(int(n) for n in re.findall(r"records suppressed suppressed=(\d+)", text))
    return text.count("failed to deserialise event from IPC") + held


class PeakRss:
    """Samples a daemon's RSS every `every` seconds from its creation until stop(); `base` is
    the first sample and `peak` the highest (KiB)."""

    def __init__(self, d, every):
        self.d, self.every = d, every
        self.base = self.peak = d.rss_kib()
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        while True:
            self.peak = max(self.peak, self.d.rss_kib())
            await asyncio.sleep(self.every)

    def growth_mib(self) -> float:
        return (self.peak - self.base) / 1024

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except asyncio.CancelledError:
            pass


async def max_frames(binary, long):
    """Frames of exactly MAX_FRAME_BYTES at full rate: undecodable ones, and valid events
    with no subscriber; RSS stays within a few frames of where it started. Then valid
    maximum events to a subscriber arrive intact."""
    n = 400 if long else 60
    # Under AddressSanitizer freed blocks wait in a quarantine (256 MiB by default) before
    # they can be reused, which would read as growth here; a small one keeps the bound honest.
    d = Daemon(binary, env_extra={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"})
    try:
        rss = PeakRss(d, 0.05)
        t0 = time.monotonic()
        await d.translator(n, size=4194304)
        await d.translator(n, size=4194304, invalid=True)
        # Frames are handled in order: once the last undecodable one is accounted for, all
        # are done (the translator's end makes the daemon write the count it held back).
        deadline = time.monotonic() + 120
        while undecodable_logged(d) < n and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        expect(undecodable_logged(d) == n, "not every undecodable frame was logged or counted")
        elapsed = time.monotonic() - t0
        await rss.stop()
        growth_mib = rss.growth_mib()
        expect(growth_mib < 64, f"RSS grew {growth_mib:.0f} MiB streaming maximum frames")
        sub = Subscriber(d.ws_port)
        await sub.start()
        await wait_metric(d, lambda m: connected(m) == 1, 20)
        expected = await d.translator(8, size=4194304)
        await sub.wait_for(8, 60)
        expect(sub.seen == expected, f"maximum events delivered: {len(sub.seen)} of 8")
        sub.close()
        return {"frames": 2 * n, "frame_bytes": 4194304, "mib_streamed": round(2 * n * 4), "seconds": round(elapsed, 1),
                "rss_base_mib": round(rss.base / 1024, 1), "rss_growth_mib": round(growth_mib, 1),
                "delivered_max_events": len(sub.seen)}
    finally:
        d.stop()
        d.cleanup()


def hub_memory_bound_mib(hub_max, frame, workers, subscribers):
    """The most a daemon's RSS may grow, docs/operating.md's bound for this configuration: the
    hub's bytes; the largest event L (decoded at most 2.5 times its frame F, plus its JSON
    text and zstd frame of about F each) kept over the bound; the frame being read and
    decoded (6 F at the peak); per worker thread its dispatcher's pass (L) and its write
    batches (2 messages and 1 MiB); per subscriber its unwritten message."""
    message = frame
    largest = frame * 2.5 + 2 * message
    bound = (hub_max + largest + 6 * frame + workers * (largest + 2 * message + (1 << 20))
             + subscribers * (message + 65536)) / (1 << 20)
    if SANITIZER == "address":
        bound *= 1.25  # a shadow byte for every 8, and the red zones around each block
    return bound


async def hub_memory(binary, long):
    """Maximum frames whose decoded form is large (one long string, 420k duplicate keys, an
    array of 2M zeros) at full rate, with a live subscriber and one that never reads: the
    hub keeps what its byte bound allows, so RSS stays within the bound docs/operating.md
    gives. The live subscriber gets the last event of each shape."""
    n = 60 if long else 24
    frame = 4194304
    hub_max = 64 << 20
    # Under AddressSanitizer freed blocks wait in a quarantine before they are given back;
    # without one the daemon's own figure is measured (shadow memory aside).
    d = Daemon(binary, hub_max_bytes=hub_max,
               env_extra={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"})
    stalled = None
    try:
        live = Subscriber(d.ws_port, keep_raw=False)
        await live.start()
        stalled = await ws_open(d.ws_port, rcvbuf=4096)
        await wait_metric(d, lambda m: connected(m) == 2, 20)
        rss = PeakRss(d, 0.02)
        t0 = time.monotonic()
        growth = {}
        for shape in ("string", "keys", "zeros"):
            expected = await d.translator(n, size=frame, shape=shape)
            deadline = time.monotonic() + 120
            while (not live.seen or live.seen[-1] != expected[-1]) and live.closed is None \
                    and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            expect(live.seen and live.seen[-1] == expected[-1], f"live subscriber missed the last {shape} event")
            growth[shape] = round(rss.growth_mib(), 1)
        elapsed = time.monotonic() - t0
        await rss.stop()
        workers = len(os.sched_getaffinity(d.proc.pid))
        bound_mib = hub_memory_bound_mib(hub_max, frame, workers, 2)
        growth_mib = rss.growth_mib()
        expect(growth_mib < bound_mib, f"RSS grew {growth_mib:.0f} MiB, above the bound of {bound_mib:.0f} MiB")
        expect(d.alive(), "daemon died")
        m = await asyncio.to_thread(d.metrics)
        lagged = metric(m, "tarnwheel_server_subscriber_events_lagged_total")
        live.close()
        return {"frames": 3 * n, "frame_bytes": frame, "hub_max_mib": hub_max >> 20, "seconds": round(elapsed, 1),
                "rss_base_mib": round(rss.base / 1024, 1), "rss_growth_mib": round(growth_mib, 1),
                "growth_by_shape_mib": growth, "bound_mib": round(bound_mib), "workers": workers, "lagged_events": lagged,
                "live_received": len(live.seen)}
    finally:
        if stalled:
            stalled[1].transport.abort()
        d.stop()
        d.cleanup()


async def hub_memory_behind(binary, long):
    """A burst of maximum frames, then a quiet translator, while two subscribers fall
    behind (each reads a message a second during the burst); then they catch up, each
    computing the forms of the events the hub still holds as it takes them. Once with
    plain subscribers, once with compressed ones: RSS stays within the bound
    docs/operating.md gives, and each subscriber ends with the last event, in order, after
    the gaps it was told of."""
    frame = 4194304
    hub_max = (1 << 30) if long else (256 << 20)  # the shipped default, or a lighter one
    n = 300 if long else 96
    if SANITIZER and not long:
        # Instrumented, each 4 MiB event costs ten times the work: half the hub and the
        # burst, the burst still half again past the hub's bound.
        hub_max, n = 128 << 20, 48
    figures = {"frames": n, "frame_bytes": frame, "hub_max_mib": hub_max >> 20}
    for round_name, query in (("plain", ""), ("compressed", "compress=true")):
        d = Daemon(binary, hub_max_bytes=hub_max,
                   env_extra={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"})
        behind = []
        try:
            for _ in range(2):
                behind.append(await ws_open(d.ws_port, query, rcvbuf=65536, limit=65536))
            await wait_metric(d, lambda m: connected(m) == 2, 20)
            rss = PeakRss(d, 0.02)
            seen = [[] for _ in behind]
            burst = {"on": True}
            last = {}

            async def read(i):
                reader = behind[i][0]
                while "seq" not in last or not seen[i] or seen[i][-1] != last["seq"]:
                    op, payload = await ws_read(reader)
                    if op == 2:
                        payload = decompress(payload)
                    seen[i].append(int(re.search(rb'"time_us":\s*(\d+)', payload[:400]).group(1)))
                    if burst["on"]:
                        await asyncio.sleep(1)  # behind, but never stalled past the send bound

            readers = [asyncio.create_task(read(i)) for i in range(len(behind))]
            t0 = time.monotonic()
            # Random letters: the JSON text the subscribers compute when they take an event
            # doubles what it holds in the hub, and the zstd frame adds three quarters again.
            expected = await d.translator(n, size=frame, shape="random")
            burst_s = time.monotonic() - t0
            last["seq"] = expected[-1]
            await asyncio.sleep(2)  # quiet, the subscribers still behind
            burst["on"] = False
            await asyncio.wait_for(asyncio.gather(*readers), 120)
            await rss.stop()
            workers = len(os.sched_getaffinity(d.proc.pid))
            bound_mib = hub_memory_bound_mib(hub_max, frame, workers, len(behind))
            growth_mib = rss.growth_mib()
            m = await asyncio.to_thread(d.metrics)
            lagged = metric(m, "tarnwheel_server_subscriber_events_lagged_total")
            missed = sum(len(expected) - len(got) for got in seen)
            for got in seen:
                expect(got == sorted(got) and set(got) <= set(expected), f"{round_name}: events out of order or not sent")
            expect(lagged == missed, f"{round_name}: lag {lagged} reported for {missed} events missed")
            expect(growth_mib < bound_mib,
                   f"{round_name}: RSS grew {growth_mib:.0f} MiB, above the bound of {bound_mib:.0f} MiB")
            expect(d.alive(), "daemon died")
            figures[round_name] = {"burst_s": round(burst_s, 1), "rss_base_mib": round(rss.base / 1024, 1),
                                   "rss_growth_mib": round(growth_mib, 1), "bound_mib": round(bound_mib),
                                   "received": [len(got) for got in seen], "lagged_events": lagged}
        finally:
            for _, w in behind:
                w.transport.abort()
            d.stop()
            d.cleanup()
    return figures


async def garbage_after_handshake(binary, long):
    """Clients that send garbage, an unmasked frame, a Close, or a frame announcing 2^63
    bytes after the handshake: nothing is read, their streams carry on undisturbed."""
    d = Daemon(binary)
    try:
        subs = [Subscriber(d.ws_port) for _ in range(5)]
        for s in subs:
            await s.start()
        junk = [os.urandom(65536), b"\x81\x05hello", b"\x88\x80abcd",
                b"\x82\xff" + struct.pack(">Q", 2**63 - 1) + b"mask" + os.urandom(1 << 20),
                b"\x89\x80abcd" * 1000]
        pushed = []
        for s, j in zip(subs[1:], junk):
            s.writer.write(j)
        await asyncio.sleep(1)
        for s in subs[1:]:
            pushed.append(s.writer.transport.get_write_buffer_size())
        await wait_metric(d, lambda m: connected(m) == 5, 20)
        expected = await d.translator(3000, rate=3000)
        for s in subs:
            await s.wait_for(len(expected), 30)
            expect(s.seen == expected, f"subscriber got {len(s.seen)} of {len(expected)}: {s.closed}")
        m = await asyncio.to_thread(d.metrics)
        expect(connected(m) == 5, "a misbehaving subscriber lost its session")
        for s in subs:
            s.close()
        return {"subscribers": 5, "events_each": len(expected), "junk_bytes_offered": sum(len(j) for j in junk),
                "junk_bytes_unread_by_daemon_at_1s": sum(pushed)}
    finally:
        d.stop()
        d.cleanup()


async def message_flood(binary, long):
    """With subscriber messages on, clients that open a message and then send empty
    continuation frames as fast as they can (6 bytes each, which no size bound ever stops):
    each is closed 1008 within seconds, while subscribers beside them get every event."""
    d = Daemon(binary, server_extra="subscriber_messages = true\n")
    flooders = 4 if long else 2
    try:
        subs = [Subscriber(d.ws_port) for _ in range(3)]
        for s in subs:
            await s.start()

        def flood():
            # A plain blocking socket: what the daemon wrote before it closed stays
            # readable after the reset that a close with unread input sends.
            sock = socket.create_connection(("127.0.0.1", d.ws_port))
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall((f"GET /subscribe?wantedDids=did:nobody HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += sock.recv(1)
            expect(head.startswith(b"HTTP/1.1 101"), f"handshake refused: {head[:40]!r}")
            started = time.monotonic()
            sock.settimeout(1)
            sent = 0
            try:
                sock.sendall(b"\x01\x80abcd")  # a text message, not final, empty
                chunk = b"\x00\x80abcd" * 10000
                while time.monotonic() - started < 20:
                    sock.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass  # closed by the daemon (or stalled: the read below says which)
            took = time.monotonic() - started
            sock.settimeout(10)
            answer = b""
            try:
                while len(answer) < 4:
                    part = sock.recv(4096)
                    if not part:
                        break
                    answer += part
            except OSError:
                pass
            sock.close()
            return answer[:1], answer[2:4], took, sent

        flooding = [asyncio.create_task(asyncio.to_thread(flood)) for _ in range(flooders)]
        expected = await d.translator(3000, rate=3000)
        results = await asyncio.gather(*flooding)
        for op, code, took, _ in results:
            expect(op == b"\x88" and code == struct.pack(">H", 1008), f"a flooder was answered {op!r} {code!r}")
            expect(took < 10, f"a flooder was closed only after {took:.1f} s")
        for s in subs:
            await s.wait_for(len(expected), 30)
            expect(s.seen == expected, f"subscriber got {len(s.seen)} of {len(expected)}: {s.closed}")
        m = await asyncio.to_thread(d.metrics)
        expect(connected(m) == len(subs), "a subscriber beside the flood lost its session")
        for s in subs:
            s.close()
        return {"flooders": flooders, "closed_after_s": [round(r[2], 3) for r in results],
                "flood_bytes_sent": [r[3] for r in results], "events_each": len(expected)}
    finally:
        d.stop()
        d.cleanup()


# ---------------------------------------------------------------------------------------
# Replay from the event log
# ---------------------------------------------------------------------------------------


def now_us() -> int:
    return time.time_ns() // 1000


def replay_metric(d, name):
    return metric(d.metrics(), "tarnwheel_server_replay_" + name)


async def wait_written(d, n, timeout=30):
    """Waits until the daemon's writer has appended n events since this daemon started."""
    m = await wait_metric(d, lambda m: metric(m, "tarnwheel_server_replay_events_written_total") >= n, timeout)
    expect(metric(m, "tarnwheel_server_replay_events_written_total") == n,
           f"{metric(m, 'tarnwheel_server_replay_events_written_total')} events logged, expected {n}")


class Resumer:
    """A subscriber that comes and goes, resuming each time from the last time_us it saw and
    dropping the repeats of it, as a client following docs/subscribing.md does."""

    def __init__(self, d, start_cursor, query=""):
        self.d, self.cursor, self.query = d, start_cursor, query
        self.got = []

    async def session(self, until, timeout=60):
        """One connection: reads until `until(got)` holds, then goes away."""
        last = self.got[-1] if self.got else None
        q = f"cursor={last if last is not None else self.cursor}" + (f"&{self.query}" if self.query else "")
        s = Subscriber(self.d.ws_port, q)
        await s.start()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and s.closed is None:
            fresh = [t for t in s.seen if last is None or t > last]
            if until(self.got + fresh):
                break
            await asyncio.sleep(0.02)
        s.close()
        expect(s.closed is None or s.closed == "cancelled", f"resumed subscriber cut off: {s.closed}")
        repeats = [t for t in s.seen if last is not None and t <= last]
        expect(all(t == last for t in repeats), f"replay went back before the cursor: {repeats[:5]}")
        self.got += [t for t in s.seen if last is None or t > last]


async def replay_resume(binary, long):
    """A subscriber of the event log disconnects again and again while events stream, resumes
    from the last time_us it saw and ends with every event exactly once, in order; then the
    same across a daemon restart (SIGINT) and across SIGKILL once the writer has appended."""
    rounds = 12 if long else 4
    d = Daemon(binary, replay={"retention_seconds": 3600, "max_bytes": 1 << 30})
    try:
        base = now_us()
        r = Resumer(d, base)
        feeder = asyncio.create_task(d.translator(4000, rate=1000, base=base))
        for i in range(rounds):
            await r.session(lambda got, n=len(r.got): len(got) >= n + 300)
            await asyncio.sleep(0.3)  # away while events go on
        expected = await feeder
        await r.session(lambda got: len(got) >= len(expected))
        expect(r.got == expected, f"resumed {len(r.got)} events of {len(expected)}, "
               f"first difference at {next((i for i, (a, b) in enumerate(zip(r.got, expected)) if a != b), None)}")

        # Across a restart: the log outlives the daemon.
        expect(d.interrupt() == 0, "daemon exit status after SIGINT")
        d.start()
        expected += await d.translator(1000, rate=2000, base=base)
        await r.session(lambda got: len(got) >= len(expected))
        expect(r.got == expected, f"after a restart: {len(r.got)} events of {len(expected)}")

        # Across SIGKILL: every event the writer appended is there after the restart.
        expect(d.interrupt() == 0, "daemon exit status after SIGINT")
        d.start()
        expected += await d.translator(1000, rate=0, base=base)
        await wait_written(d, 1000)
        d.kill9()
        d.start()
        await r.session(lambda got: len(got) >= len(expected))
        expect(r.got == expected, f"after SIGKILL: {len(r.got)} events of {len(expected)}")
        m = await asyncio.to_thread(d.metrics)
        expect(metric(m, "tarnwheel_server_replay_writer_gap_events_total") == 0, "writer gaps")
        return {"events": len(expected), "sessions": rounds + 3, "restarts": 3,
                "log_events": metric(m, "tarnwheel_server_replay_log_events")}
    finally:
        d.stop()
        d.cleanup()


async def replay_retention(binary, long):
    """Retention by size keeps the newest events within max_bytes; retention by time empties
    the log of events older than retention_seconds."""
    figures = {}
    cap = 300_000
    d = Daemon(binary, replay={"retention_seconds": 3600, "max_bytes": cap})
    try:
        base = now_us()
        expected = await d.translator(5000, base=base)
        await wait_written(d, 5000)
        m = await wait_metric(d, lambda m: 0 < metric(m, "tarnwheel_server_replay_log_events") < 5000, 10)
        s = Subscriber(d.ws_port, f"cursor={base}")
        await s.start()
        kept = int(metric(m, "tarnwheel_server_replay_log_events"))
        await s.wait_for(kept, 30)
        await asyncio.sleep(0.5)
        expect(0 < len(s.seen) < len(expected), f"{len(s.seen)} of {len(expected)} replayed under the size cap")
        expect(s.seen == expected[-len(s.seen):], "the size cap kept something other than the newest events")
        expect(metric(m, "tarnwheel_server_replay_log_bytes") <= cap, f"log bytes {metric(m, 'tarnwheel_server_replay_log_bytes')}")
        s.close()
        figures["size_cap_bytes"], figures["events_kept"] = cap, len(s.seen)
    finally:
        d.stop()
        d.cleanup()

    d = Daemon(binary, replay={"retention_seconds": 1, "max_bytes": 1 << 30})
    try:
        base = now_us()
        await d.translator(500, base=base)
        await wait_written(d, 500)
        m = await wait_metric(d, lambda m: metric(m, "tarnwheel_server_replay_log_events") == 500, 5)
        expect(metric(m, "tarnwheel_server_replay_log_events") == 500, "events logged but not counted in the log")
        m = await wait_metric(d, lambda m: metric(m, "tarnwheel_server_replay_log_events") == 0, 15)
        expect(metric(m, "tarnwheel_server_replay_log_events") == 0, "events older than retention_seconds kept")
        s = Subscriber(d.ws_port, f"cursor={base}")
        await s.start()
        await asyncio.sleep(1)
        expect(s.seen == [], f"{len(s.seen)} expired events replayed")
        s.close()
        figures["expired_after_s"] = 1
        return figures
    finally:
        d.stop()
        d.cleanup()


async def replay_filters(binary, long):
    """Replayed events pass the same filters and compression as live ones."""
    d = Daemon(binary, replay={})
    try:
        base = now_us()
        expected = await d.translator(2000, base=base)
        await wait_written(d, 2000)
        did = "did:plc:" + "5".rjust(24, "0")
        wanted = [t for t in expected if (t - base) % 64 == 5]
        plain = Subscriber(d.ws_port, f"cursor={base}&wantedDids={did}")
        packed = Subscriber(d.ws_port, f"cursor={base}&wantedDids={did}&compress=true")
        other = Subscriber(d.ws_port, f"cursor={base}&wantedCollections=org.demo.other")
        for s in (plain, packed, other):
            await s.start()
        for s in (plain, packed):
            await s.wait_for(len(wanted), 30)
        await asyncio.sleep(0.5)
        expect(plain.seen == wanted, f"filtered replay: {len(plain.seen)} of {len(wanted)}")
        expect(packed.seen == wanted, f"compressed replay: {len(packed.seen)} of {len(wanted)}")
        expect({op for op, _ in packed.raw} == {2} and {op for op, _ in plain.raw} == {1}, "message types")
        expect(other.seen == [], "a collection nobody writes got replayed events")
        for s in (plain, packed, other):
            s.close()
        return {"logged": len(expected), "wanted": len(wanted)}
    finally:
        d.stop()
        d.cleanup()


async def replay_off(binary, long):
    """Without [replay] a valid cursor changes nothing: the same messages, byte for byte, as
    a subscriber without one; no replay metric and no event log record."""
    d = Daemon(binary)
    try:
        base = now_us()
        early = Subscriber(d.ws_port)
        await early.start()
        await wait_metric(d, lambda m: connected(m) == 1, 20)
        before = await d.translator(500, base=base)
        await early.wait_for(500, 20)
        with_cursor, without = Subscriber(d.ws_port, f"cursor={base}"), Subscriber(d.ws_port)
        for s in (with_cursor, without):
            await s.start()
        await wait_metric(d, lambda m: connected(m) == 3, 20)
        after = await d.translator(500, base=base)
        for s in (with_cursor, without):
            await s.wait_for(500, 20)
        await asyncio.sleep(0.3)
        expect(early.seen == before + after, "the early subscriber missed events")
        expect(with_cursor.seen == after, f"with a cursor: {len(with_cursor.seen)} events, first {with_cursor.seen[:1]}")
        expect(with_cursor.raw == without.raw, "a cursor changed the bytes sent")
        m = await asyncio.to_thread(d.metrics)
        expect(not [k for k in m if "replay" in k], f"replay metrics without [replay]: {[k for k in m if 'replay' in k]}")
        expect(not d.log_has("event log") and not d.log_has("replayed"), "replay records without [replay]")
        for s in (early, with_cursor, without):
            s.close()
        return {"events": len(before) + len(after)}
    finally:
        d.stop()
        d.cleanup()


async def replay_damaged_log(binary, long):
    """Damaged copies of a real event log. One cut short or emptied anywhere starts by
    default, with the damaged files set aside under damaged/, an ERROR and the set-aside
    counter; with on_damage = "refuse" it is refused at start (status 1, "is unreadable"
    on stderr, no signal). Random bytes inside the older
    segments (which a start does not read whole) let the daemon start, and a replay from the
    oldest event passes over the damaged entries, counted and reported as the subscriber's
    lag, sending only events that were logged, in order; the daemon lives on."""
    d = Daemon(binary, replay={"retention_seconds": 3600, "max_bytes": 4 << 20})  # 64 KiB segments
    figures = {"refused": [], "damaged_runs": []}
    try:
        base = now_us()
        expected = await d.translator(3000, rate=3000, base=base)  # paced: small batches, many segments
        await wait_written(d, 3000)
        expect(d.interrupt() == 0, "daemon exit status after SIGINT")
        segs = sorted(f for f in os.listdir(d.replay_path) if f.endswith(".seg"))
        expect(len(segs) >= 4, f"{len(segs)} segment files")
        segs = [os.path.join(d.replay_path, f) for f in segs]
        pristine = os.path.join(d.dir, "pristine")
        shutil.copytree(d.replay_path, pristine)

        def restore():
            shutil.rmtree(d.replay_path)
            shutil.copytree(pristine, d.replay_path)

        cuts = [("the newest cut to 8 KiB", segs[-1], lambda n: 8192), ("the newest halved", segs[-1], lambda n: n // 2),
                ("the newest emptied", segs[-1], lambda n: 0), ("a sealed one cut to 90 %", segs[1], lambda n: n * 9 // 10),
                ("a sealed one emptied", segs[2], lambda n: 0)]
        env = dict(os.environ, NO_COLOR="1")
        strict = strict_config(d)
        figures["set_aside"] = []
        for what, path, size in cuts:
            restore()
            os.truncate(path, size(os.path.getsize(path)))
            r = subprocess.run([binary, "--config", strict], capture_output=True, timeout=60, env=env)
            expect(r.returncode == 1 and b"is unreadable" in r.stderr and os.path.basename(path).encode() in r.stderr,
                   f"{what}: exit status {r.returncode}, stderr {r.stderr[-400:]!r}")
            figures["refused"].append(what)
            errors_before = d.log_count("event log: damage found at start, set aside")
            d.start()
            m = await asyncio.to_thread(d.metrics)
            set_aside = metric(m, "tarnwheel_server_replay_log_set_aside_total")
            expect(set_aside >= 1, f"{what}: set-aside counter {set_aside}")
            expect(d.log_count("event log: damage found at start, set aside") - errors_before == set_aside,
                   f"{what}: ERROR records do not match the counter {set_aside}")
            expect(os.listdir(os.path.join(d.replay_path, "damaged")), f"{what}: nothing under damaged/")
            figures["set_aside"].append({"damage": what, "pieces": int(set_aside),
                                         "events_kept": metric(m, "tarnwheel_server_replay_log_events")})
            expect(d.interrupt() == 0, "daemon exit status after SIGINT")

        for seed in range(8 if long else 3):
            restore()
            rng = random.Random(seed)
            for path in segs[:-1]:
                with open(path, "r+b") as f:
                    size = os.path.getsize(path)
                    for _ in range(3):
                        f.seek(rng.randrange(32, size - 16))
                        f.write(bytes(rng.randrange(256) for _ in range(16)))
            replayed_before = d.log_count("subscriber replayed from the event log")
            d.start()
            s = Subscriber(d.ws_port, "cursor=0")
            await s.start()
            deadline = time.monotonic() + 60
            while d.log_count("subscriber replayed from the event log") == replayed_before and time.monotonic() < deadline:
                expect(d.alive(), f"daemon died replaying a damaged log (seed {seed}):\n{d.log_text()[-2000:]}")
                await asyncio.sleep(0.1)
            expect(d.alive(), f"daemon died replaying a damaged log (seed {seed})")
            m = await asyncio.to_thread(d.metrics)
            damaged = metric(m, "tarnwheel_server_replay_entries_damaged_total")
            lagged = metric(m, "tarnwheel_server_subscriber_events_lagged_total")
            await s.wait_for(len(expected) - int(damaged), 30)  # what was sent, read
            expect(s.closed is None, f"seed {seed}: the replaying subscriber was cut off: {s.closed}")
            expect(damaged > 0, f"seed {seed}: no damaged entry counted")
            expect(s.seen == sorted(s.seen) and set(s.seen) <= set(expected), f"seed {seed}: sent what was not logged")
            expect(len(s.seen) + damaged == len(expected),
                   f"seed {seed}: {len(s.seen)} replayed + {damaged} damaged != {len(expected)} logged")
            expect(lagged == damaged, f"seed {seed}: lag {lagged} reported for {damaged} damaged")
            expect(d.log_has("event log entry damaged, skipped"), "no ERROR for the damage")
            figures["damaged_runs"].append({"seed": seed, "replayed": len(s.seen), "damaged": int(damaged)})
            s.close()
            expect(d.interrupt() == 0, "daemon exit status after SIGINT")
        return figures
    finally:
        d.stop()
        d.cleanup()


def strict_config(d):
    """A copy of the daemon's configuration whose start refuses a damaged log."""
    path = os.path.join(d.dir, "strict.toml")
    with open(d.config) as f, open(path, "w") as out:
        out.write(f.read() + 'on_damage = "refuse"\n')  # [replay] is the file's last table
    return path


def records_end(path, limit):
    """(offset, entries) of the last whole record boundary at or before `limit` in a
    segment file, walking the records by their length fields."""
    with open(path, "rb") as f:
        data = f.read(limit)
    at, entries = 32, 0
    while at + 36 <= len(data):
        size = 36 + struct.unpack_from("<I", data, at)[0]
        if at + size > len(data):
            break
        at += size
        entries += 1
    return at, entries


async def replay_power_loss(binary, long):
    """Power lost just after a segment rolled over, modelled on copies of a real log: the
    `synced` record as it was while the sealed segment was the newest, the sealed segment's
    summary not yet written, its tail past the synced length cut to it, cut halfway, or
    zero-filled, the new segment kept. Every start succeeds, quietly (no damage ERROR, the
    set-aside counter 0, also with on_damage = "refuse"), and a replay from the oldest event
    gets at least everything that was synced, in order."""
    d = Daemon(binary, replay={"retention_seconds": 3600, "max_bytes": 4 << 20})  # 64 KiB segments
    figures = {"cases": []}
    try:
        base = now_us()
        snapshots = {}  # segment id named by `synced` -> its bytes, the latest seen
        feeder = asyncio.create_task(d.translator(1000 if long else 600, rate=60, base=base))
        synced_path = os.path.join(d.replay_path, "synced")
        while not feeder.done():
            try:
                with open(synced_path, "rb") as f:
                    b = f.read()
                if len(b) == 32:
                    snapshots[struct.unpack_from("<Q", b, 8)[0]] = b
            except FileNotFoundError:
                pass
            await asyncio.sleep(0.02)
        expected = await feeder
        await wait_written(d, len(expected))
        expect(d.interrupt() == 0, "daemon exit status after SIGINT")
        ids = sorted(int(f[:20]) for f in os.listdir(d.replay_path) if f.endswith(".seg"))
        sealed = [i for i in ids[:-1] if i in snapshots and struct.unpack_from("<Q", snapshots[i], 16)[0] > 32]
        expect(sealed, f"no sync caught a sealed segment while it was the newest ({len(ids)} segments)")
        x = sealed[-1]
        y = ids[ids.index(x) + 1]
        synced_len = struct.unpack_from("<Q", snapshots[x], 16)[0]
        seg = lambda i, ext="seg": os.path.join(d.replay_path, f"{i:020d}.{ext}")
        pristine = os.path.join(d.dir, "pristine")
        shutil.copytree(d.replay_path, pristine)
        _, synced_in_x = records_end(os.path.join(pristine, f"{x:020d}.seg"), synced_len)
        strict, config = strict_config(d), d.config

        def power_loss(tail):
            shutil.rmtree(d.replay_path)
            shutil.copytree(pristine, d.replay_path)
            for later in ids[ids.index(y) + 1:]:  # created only after x was synced whole
                os.remove(seg(later))
                if os.path.exists(seg(later, "idx")):
                    os.remove(seg(later, "idx"))
            os.remove(seg(x, "idx"))  # the first sync after the roll writes it
            with open(synced_path, "wb") as f:
                f.write(snapshots[x])
            size = os.path.getsize(seg(x))
            if tail == "cut to the synced length":
                os.truncate(seg(x), synced_len)
            elif tail == "cut halfway past it":
                os.truncate(seg(x), synced_len + (size - synced_len) // 2)
            else:
                with open(seg(x), "r+b") as f:
                    f.seek(synced_len)
                    f.write(bytes(size - synced_len))

        for tail in ("cut to the synced length", "cut halfway past it", "zero-filled past it"):
            for d.config in (strict, config):  # a strict start takes it as well
                power_loss(tail)
                errors_before = d.log_count("event log: damage found at start, set aside")
                d.start()
                m = await asyncio.to_thread(d.metrics)
                expect(metric(m, "tarnwheel_server_replay_log_set_aside_total") == 0, f"{tail}: counted as damage")
                expect(d.log_count("event log: damage found at start, set aside") == errors_before,
                       f"{tail}: damage ERROR")
                s = Subscriber(d.ws_port, "cursor=0")
                await s.start()
                await s.wait_for(len(expected), 5)  # more than was synced may be there; not all
                s.close()
                kept = s.seen
                expect(kept == expected[:len(kept)], f"{tail}: the replay is not a prefix of what was logged")
                # Everything synced: the segments before x, and x up to its synced length.
                need = x - ids[0] + synced_in_x
                expect(len(kept) >= need, f"{tail}: replayed {len(kept)} events, {need} were synced")
                expect(d.interrupt() == 0, "daemon exit status after SIGINT")
            d.config = config
            figures["cases"].append({"tail": tail, "synced": need, "replayed": len(kept)})
            expect(d.interrupt() == 0, "daemon exit status after SIGINT")
        return figures
    finally:
        d.stop()
        d.cleanup()


def daemon_fds(d):
    """(count, the files inside the event log's folder) of the daemon's open descriptors."""
    fd_dir = f"/proc/{d.proc.pid}/fd"
    targets = []
    for fd in os.listdir(fd_dir):
        try:
            targets.append(os.readlink(os.path.join(fd_dir, fd)))
        except FileNotFoundError:
            pass  # closed while listed
    inside = sorted(os.path.relpath(t, d.replay_path) for t in targets
                    if t == d.replay_path or t.startswith(d.replay_path + "/"))
    return len(targets), inside


async def replay_no_inodes(binary, long):
    """The event log on a small tmpfs whose inodes are all taken for a few seconds while
    events stream at a rate that starts several segments a second: the segments that
    cannot be created fail their appends (counted, reported), live subscribers miss
    nothing, and once inodes are free again appends and syncs resume: no "Bad file
    descriptor", no sync failure any more, a summary (.idx) beside every sealed segment,
    the daemon's descriptors back to what they were, and a strict restart takes the log
    as it is, replaying every event it holds. Needs root to mount the tmpfs."""
    if os.geteuid() != 0:
        raise Skipped("needs root to mount a tmpfs with few inodes")
    mnt = tempfile.mkdtemp(prefix="tarnwheel-faults-tmpfs-")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,nr_inodes=400,mode=0700", "tmpfs", mnt],
                       capture_output=True, text=True)
    if r.returncode != 0:
        os.rmdir(mnt)
        raise Skipped(f"cannot mount a tmpfs here: {(r.stderr or r.stdout).strip()}")
    d = None
    hog = os.path.join(mnt, "hog")
    try:
        # 4 MiB cap: 64 KiB segments of about 150 events, none trimmed in this run.
        d = Daemon(binary, replay={"retention_seconds": 3600, "max_bytes": 4 << 20},
                   replay_path=os.path.join(mnt, "replay"))
        base = now_us()
        expected = await d.translator(600, rate=1000, base=base)
        await wait_written(d, len(expected))
        # Once a subscriber has come and gone, the serving threads hold what they keep.
        first = Subscriber(d.ws_port)
        await first.start()
        await wait_metric(d, lambda m: connected(m) == 1, 10)
        first.close()
        await wait_metric(d, lambda m: connected(m) == 0, 10)
        await asyncio.sleep(1.5)  # a sync: the sealed segments' descriptors closed
        fds_before, log_fds_before = daemon_fds(d)

        live = Subscriber(d.ws_port)
        await live.start()
        await wait_metric(d, lambda m: connected(m) == 1, 10)
        m0 = await asyncio.to_thread(d.metrics)
        written0 = metric(m0, "tarnwheel_server_replay_events_written_total")
        hold = 6 if long else 3  # seconds without a free inode
        # 1000 events/s from before the inodes are taken until well after they are freed.
        feeder = asyncio.create_task(d.translator((hold + 3) * 1000, rate=1000, base=base))
        await asyncio.sleep(0.5)
        os.mkdir(hog)
        taken = 0
        try:
            while True:
                open(os.path.join(hog, str(taken)), "wb").close()
                taken += 1
        except OSError as e:
            expect(e.errno == errno.ENOSPC, f"taking the inodes: {e}")
        segs_at_fill = len([f for f in os.listdir(d.replay_path) if f.endswith(".seg")])
        await asyncio.sleep(hold)
        m = await asyncio.to_thread(d.metrics)
        expect(len([f for f in os.listdir(d.replay_path) if f.endswith(".seg")]) == segs_at_fill,
               "a segment was created while no inode was free")
        gap = metric(m, "tarnwheel_server_replay_writer_gap_events_total")
        expect(gap > 0, "no append failed while no inode was free")
        expect(d.log_has("event log append failed"), "no ERROR for the failed appends")
        shutil.rmtree(hog)
        written_at_free = metric(m, "tarnwheel_server_replay_events_written_total")

        batch = await feeder
        expected += batch
        await live.wait_for(len(batch), 30)
        live.close()
        expect(live.seen == batch, f"the live subscriber got {len(live.seen)} of {len(batch)} events")
        m = await wait_metric(d, lambda m: metric(m, "tarnwheel_server_replay_events_written_total") - written0
                              + metric(m, "tarnwheel_server_replay_writer_gap_events_total") >= len(batch), 30)
        written = metric(m, "tarnwheel_server_replay_events_written_total")
        gap = metric(m, "tarnwheel_server_replay_writer_gap_events_total")
        expect(written - written0 + gap == len(batch), f"{written - written0} logged + {gap} missed != {len(batch)} sent")
        expect(written > written_at_free, "no append succeeded after the inodes were freed")

        # Two sync ticks, then one more with nothing failing.
        await asyncio.sleep(2.5)
        sync_failures = d.log_count("event log sync failed")
        await asyncio.sleep(1.5)
        expect(d.log_count("event log sync failed") == sync_failures, "syncs still fail after the inodes were freed")
        expect(not d.log_has("Bad file descriptor"), "a descriptor of a segment that was never made was used")
        names = sorted(os.listdir(d.replay_path))
        segs = [f for f in names if f.endswith(".seg")]
        missing = [f for f in segs[:-1] if f[:-3] + "idx" not in names]
        expect(not missing, f"sealed segments without a summary: {missing}")
        expect(not [f for f in names if f.endswith(".tmp")], f"a summary left half written: {names}")

        await wait_metric(d, lambda m: connected(m) == 0, 10)
        deadline = time.monotonic() + 10  # a connection of the harness (metrics) may still be closing
        while True:
            fds_after, log_fds_after = daemon_fds(d)
            if fds_after == fds_before or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.1)
        expect(fds_after == fds_before, f"{fds_after} descriptors open, {fds_before} before the inodes ran out")
        expect(len(log_fds_after) == len(log_fds_before),
               f"log files held: {log_fds_after}, before: {log_fds_before}")

        # A strict start takes the log as it is and replays every event it holds.
        expect(d.interrupt() == 0, "daemon exit status after SIGINT")
        d.config = strict_config(d)
        d.start()
        m = await asyncio.to_thread(d.metrics)
        held = int(metric(m, "tarnwheel_server_replay_log_events"))
        expect(held == int(written), f"the restarted log holds {held} events, {int(written)} were logged")
        s = Subscriber(d.ws_port, "cursor=0")
        await s.start()
        await s.wait_for(held, 30)
        s.close()
        expect(len(s.seen) == held and s.seen == sorted(s.seen) and set(s.seen) <= set(expected),
               f"replayed {len(s.seen)} of {held} events after the restart")
        return {"inodes_taken": taken, "segments": len(segs), "missed_events": int(gap), "logged_events": held,
                "fds_before": fds_before, "fds_after": fds_after, "log_fds": log_fds_after,
                "sync_failures": sync_failures}
    finally:
        if d is not None:
            d.stop()
            d.cleanup()
        shutil.rmtree(hog, ignore_errors=True)
        if subprocess.run(["umount", mnt], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", mnt], capture_output=True)
        os.rmdir(mnt)


class SlowReader:
    """A subscriber on a slow link: reads at most `rate` bytes a second through a small
    receive buffer, and notes when each read returned something."""

    def __init__(self, port, query, rate, rcvbuf=16384):
        self.port, self.query, self.rate, self.rcvbuf = port, query, rate, rcvbuf
        self.received = 0
        self.reads = []  # monotonic time of every read that returned bytes
        self.closed = None
        self.task = None

    async def start(self):
        loop = asyncio.get_running_loop()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        self.sock.setblocking(False)
        await loop.sock_connect(self.sock, ("127.0.0.1", self.port))
        key = base64.b64encode(os.urandom(16)).decode()
        await loop.sock_sendall(self.sock, (
            f"GET /subscribe?{self.query} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
            f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = await loop.sock_recv(self.sock, 1)  # byte by byte: nothing after the head is taken
            expect(chunk, "connection closed during the handshake")
            head += chunk
        expect(head.startswith(b"HTTP/1.1 101"), f"handshake refused: {head[:80]!r}")
        self.task = asyncio.create_task(self._run())

    async def _run(self):
        loop = asyncio.get_running_loop()
        due = time.monotonic()  # when the link has room for the next read
        try:
            while True:
                data = await loop.sock_recv(self.sock, 16384)
                if not data:
                    self.closed = "end of stream"
                    return
                now = time.monotonic()
                self.received += len(data)
                self.reads.append(now)
                # A link carries `rate` at most: time it did not use while nothing came is lost.
                due = max(due, now - 0.05) + len(data) / self.rate
                await asyncio.sleep(max(0.0, due - now))
        except (ConnectionError, OSError) as e:
            self.closed = repr(e)

    def longest_silence(self, since, until):
        """The longest span without a read between `since` and `until` (monotonic seconds)."""
        marks = [since] + [t for t in self.reads if since < t < until] + [until]
        return max(b - a for a, b in zip(marks, marks[1:]))

    def close(self):
        if self.task:
            self.task.cancel()
        self.sock.close()


async def replay_pacing(binary, long):
    """Replaying subscribers on slow links beside a live subscriber: once the socket buffers
    between them and the daemon are full, each still gets what its link takes, without long
    silences (replays are paced by the daemon's own work, not by the time spent waiting for
    a client), and a replaying client that hangs up frees its slot at once."""
    readers_n = 10
    rate = 512 * 1024
    window = 20 if long else 6
    # The kernel buffers up to about 4 MiB on the daemon's side of a loopback connection
    # (tcp_wmem) and some on the reader's: measure only once a reader has taken more than
    # that, when every write the daemon makes waits for the reader.
    buffered = 6 << 20
    d = Daemon(binary, replay={"retention_seconds": 3600, "max_bytes": 1 << 30})
    readers = []
    try:
        base = now_us()
        # Twice what a reader can take before and in the window, so that none reaches the
        # end of the log; paced, so that a writer starved of CPU on a busy machine is not
        # lapped by the hub.
        logged = await d.translator(2 * (buffered + rate * (window + 4)) // 2048, size=2048, rate=5000, base=base)
        await wait_written(d, len(logged))
        live = Subscriber(d.ws_port, keep_raw=False)
        await live.start()
        await wait_metric(d, lambda m: connected(m) == 1, 20)
        readers = [SlowReader(d.ws_port, "cursor=0", rate) for _ in range(readers_n + 1)]
        for r in readers:
            await r.start()
        readers, leaver = readers[:-1], readers[-1]
        await wait_metric(d, lambda m: connected(m) == readers_n + 2, 20)
        deadline = time.monotonic() + 60
        while min(r.received for r in readers + [leaver]) < buffered and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        expect(min(r.received for r in readers + [leaver]) >= buffered,
               f"slow replaying readers took {min(r.received for r in readers) >> 10} KiB in 60 s")
        t0 = time.monotonic()
        at_start = [r.received for r in readers]

        # The leaver hangs up while every replay waits on its client.
        leaver.close()
        m = await wait_metric(d, lambda m: connected(m) == readers_n + 1, window)
        noticed_s = time.monotonic() - t0 if connected(m) == readers_n + 1 else None

        await asyncio.sleep(max(0.0, t0 + window - time.monotonic()))
        t1 = time.monotonic()
        got = [(r.received - a) / (t1 - t0) for r, a in zip(readers, at_start)]
        silences = [r.longest_silence(t0, t1) for r in readers]
        for r in readers:
            expect(r.closed is None, f"a replaying reader was cut off: {r.closed}")
        problems = []
        if min(got) < rate / 2:
            problems.append(f"slow replaying readers got {min(got) / 1024:.0f}-{max(got) / 1024:.0f} KiB/s of the "
                            f"{rate // 1024} KiB/s their links take")
        if max(silences) >= 2.5:
            problems.append(f"a slow replaying reader went {max(silences):.1f} s without a byte")
        if noticed_s is None or noticed_s >= 2:
            problems.append("a replaying client that hung up held its slot for "
                            + (f"{noticed_s:.1f} s" if noticed_s is not None else f"more than {window} s"))
        expect(not problems, "; ".join(problems))
        expect(live.closed is None, f"the live subscriber was cut off: {live.closed}")
        live.close()
        return {"logged": len(logged), "readers": readers_n, "link_kib_s": rate // 1024, "window_s": window,
                "kib_s_min": round(min(got) / 1024), "kib_s_max": round(max(got) / 1024),
                "longest_silence_s": round(max(silences), 2), "hangup_noticed_s": round(noticed_s, 2)}
    finally:
        for r in readers:
            r.close()
        d.stop()
        d.cleanup()


SCENARIOS = {
    "translator_restarts": translator_restarts,
    "subscriber_churn": subscriber_churn,
    "stalled_subscribers": stalled_subscribers,
    "connection_flood": connection_flood,
    "descriptor_exhaustion": descriptor_exhaustion,
    "max_frames": max_frames,
    "hub_memory": hub_memory,
    "hub_memory_behind": hub_memory_behind,
    "garbage_after_handshake": garbage_after_handshake,
    "message_flood": message_flood,
    "replay_resume": replay_resume,
    "replay_retention": replay_retention,
    "replay_filters": replay_filters,
    "replay_off": replay_off,
    "replay_damaged_log": replay_damaged_log,
    "replay_power_loss": replay_power_loss,
    "replay_pacing": replay_pacing,
    "replay_no_inodes": replay_no_inodes,
}


# ---------------------------------------------------------------------------------------
# Soak
# ---------------------------------------------------------------------------------------


async def soak(binary, minutes, valgrind):
    """A long run at a realistic rate with subscriber churn and translator restarts; RSS is
    sampled every 10 s. Two long-lived subscribers check the whole sequence at the end.
    With --valgrind the daemon runs under memcheck at a lower rate, and the leak summary is
    read after SIGINT."""
    rate = 200 if valgrind else 2000
    vg = None
    if valgrind:
        vg = ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
              "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99"]
    d = Daemon(binary, valgrind=vg)
    samples = []
    try:
        subs = [Subscriber(d.ws_port), Subscriber(d.ws_port, "compress=true")]
        for s in subs:
            await s.start()
        await wait_metric(d, lambda m: connected(m) == 2, 120)
        end = time.monotonic() + minutes * 60
        expected = []
        churned = {"handshakes": 0, "half_requests": 0, "errors": 0, "last_error": ""}

        async def churn():
            i = 0
            while time.monotonic() < end:
                await churn_client(d.ws_port, random.Random(i), churned)
                i += 1
                await asyncio.sleep(0.2)

        async def sample():
            t0 = time.monotonic()
            while time.monotonic() < end:
                samples.append((round(time.monotonic() - t0), d.rss_kib()))
                await asyncio.sleep(10)

        async def feed():
            i = 0
            while time.monotonic() < end:
                seconds = min(20, max(1, end - time.monotonic()))
                cut = 0 if i % 2 else 200
                expected.extend(await d.translator(int(rate * seconds), cut=cut, rate=rate))
                i += 1

        churner, sampler = asyncio.create_task(churn()), asyncio.create_task(sample())
        restarts_before = d.log_count("connected to translator")
        await feed()
        await churner
        await sampler
        for s in subs:
            await s.wait_for(len(expected), 120)
            expect(s.seen == expected, f"soak subscriber got {len(s.seen)} of {len(expected)}")
        m = await asyncio.to_thread(d.metrics)
        for s in subs:
            s.close()
        expect(d.alive(), "daemon died")
        rss = [kib for _, kib in samples]
        first_half = rss[: len(rss) // 2] or rss
        second_half = rss[len(rss) // 2:] or rss
        figures = {"minutes": minutes, "rate": rate, "events": len(expected), "valgrind": bool(valgrind),
                   "translator_connections": d.log_count("connected to translator") - restarts_before,
                   "churn_clients": churned["handshakes"] + churned["half_requests"], "churn_errors": churned["errors"],
                   "lagged_events": metric(m, "tarnwheel_server_subscriber_events_lagged_total"),
                   "rss_mib_first": round(rss[0] / 1024, 1), "rss_mib_max": round(max(rss) / 1024, 1),
                   "rss_mib_last": round(rss[-1] / 1024, 1),
                   "rss_mib_max_first_half": round(max(first_half) / 1024, 1),
                   "rss_mib_max_second_half": round(max(second_half) / 1024, 1),
                   "samples": samples}
        return figures
    finally:
        status = d.stop()
        if valgrind:
            text = d.log_text()
            summary = [l for l in text.splitlines() if re.search(r"definitely lost|indirectly lost|ERROR SUMMARY", l)]
            print("VALGRIND", json.dumps(summary))
            expect(status == 0, f"daemon under valgrind exited {status}")
        d.cleanup()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--long", action="store_true")
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--valgrind", action="store_true")
    p.add_argument("--sanitizer", default="", help="the sanitizer the daemon was built with, if any")
    p.add_argument("scenarios", nargs="+")
    a = p.parse_args()
    global SANITIZER
    SANITIZER = a.sanitizer
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    failed = skipped = False
    for name in a.scenarios:
        try:
            if name == "soak":
                figures = asyncio.run(soak(a.daemon, a.minutes, a.valgrind))
            else:
                figures = asyncio.run(SCENARIOS[name](a.daemon, a.long))
            print("FIGURES", name, json.dumps(figures), flush=True)
        except Failure as e:
            print(f"FAILED {name}: {e}", flush=True)
            failed = True
        except Skipped as e:
            print(f"SKIPPED {name}: {e}", flush=True)
            skipped = True
    # 77: CTest's "skipped", when nothing failed and something could not run.
    sys.exit(1 if failed else 77 if skipped else 0)


if __name__ == "__main__":
    main()

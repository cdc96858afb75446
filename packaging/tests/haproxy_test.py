#!/usr/bin/env python3
"""haproxy_test.py -- scale-out behind HAProxy, on loopback: two daemons, each fed by its
own translator stand-in with a stream the subscribers can tell apart, behind HAProxy run
with the shipped configuration (only its listen address and server lines moved).

Checks that a few hundred subscribers spread over both daemons by least connections,
that every subscriber receives its own daemon's events, and that after one translator
stops, that daemon's /health answers 503, HAProxy takes it out and new subscribers all
go to the other daemon.
"""
import asyncio
import os
import re
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opslib  # noqa: E402

SOURCE = os.environ.get("TARNWHEEL_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
SHIPPED = os.path.join(SOURCE, "packaging", "haproxy", "haproxy.cfg")
FIRST_WAVE = 300
SECOND_WAVE = 40
EVENTS_PER_SUBSCRIBER = 3


def haproxy_config(lb_port, stats_socket, servers):
    """The shipped configuration with the frontend's bind line, the server lines and the
    connection limit replaced (the shipped limit needs more fds than a test may have);
    everything that decides the behaviour (balance, checks, timeouts) is kept."""
    with open(SHIPPED) as f:
        text = f.read()
    for directive in ("balance leastconn", "option httpchk GET /health",
                      "http-check expect status 200", "timeout tunnel"):
        assert directive in text, f"shipped configuration lacks '{directive}'"
    text, n = re.subn(r"(?m)^    bind .*$", f"    bind 127.0.0.1:{lb_port}", text)
    assert n == 1, "expected one bind line"
    text, n = re.subn(r"(?m)^    maxconn .*$", "    maxconn 2000", text)
    assert n == 1, "expected one global maxconn line"
    text = re.sub(r"(?m)^    server .*\n", "", text)
    text += "".join(f"    server {name} 127.0.0.1:{port}\n" for name, port in servers)
    text = text.replace("global\n", f"global\n    stats socket {stats_socket} level admin\n", 1)
    return text


def server_states(stats_socket):
    """{server name: status} from HAProxy's runtime API ("UP", "DOWN", ...)."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(stats_socket)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return {}
    lines = data.decode().splitlines()
    if not lines or not lines[0].startswith("# "):
        return {}
    header = lines[0][2:].split(",")
    states = {}
    for line in lines[1:]:
        row = dict(zip(header, line.split(",")))
        if row.get("pxname") == "tarnwheel_daemons" and row.get("svname") not in ("BACKEND", None):
            states[row["svname"]] = row["status"]
    return states


def connected(metrics_port):
    status, text = opslib.http_get(f"http://127.0.0.1:{metrics_port}/metrics")
    assert status == 200, f"metrics on {metrics_port} answered {status}"
    return int(opslib.metric_value(text, "tarnwheel_server_subscribers_connected") or 0)


async def subscriber(lb_port, ready):
    """Connects through the balancer and reads EVENTS_PER_SUBSCRIBER events; returns the
    open connection and the set of stream prefixes seen."""
    import websockets
    ws = await websockets.connect(f"ws://127.0.0.1:{lb_port}/subscribe", ping_interval=None,
                                  compression=None, open_timeout=30,
                                  close_timeout=1)
    streams = set()
    for _ in range(EVENTS_PER_SUBSCRIBER):
        message = await asyncio.wait_for(ws.recv(), timeout=30)
        streams.add(re.search(r'"did":"did:plc:(stream[ab])', message).group(1))
    ready.append(ws)
    return ws, streams


async def wave(lb_port, count):
    ready = []
    results = await asyncio.gather(*(subscriber(lb_port, ready) for _ in range(count)))
    return [ws for ws, _ in results], [streams for _, streams in results]


def body(procs):
    haproxy = opslib.need_tool("haproxy")
    try:
        import websockets  # noqa: F401
    except ImportError:
        opslib.skip("python3-websockets not installed")

    daemons = {}
    for name in ("a", "b"):
        replay = procs.path(f"stream{name}.jsonl")
        with open(replay, "w") as f:
            f.write(opslib.commit_events(f"did:plc:stream{name}-", 200))
        sock = procs.path(f"translator-{name}.sock")
        feed = procs.feed(f"feed-{name}", sock, replay=replay, rate=100)
        daemon, ws_port, metrics_port = procs.daemon(f"daemon-{name}", sock)
        daemons[name] = dict(feed=feed, daemon=daemon, ws=ws_port, metrics=metrics_port)
    for name, d in daemons.items():
        opslib.wait_for(f"daemon {name} healthy",
                        lambda d=d: opslib.http_get(f"http://127.0.0.1:{d['ws']}/health")[0] == 200)

    lb_port = opslib.free_port()
    stats = procs.path("haproxy.sock")
    config = procs.path("haproxy.cfg")
    with open(config, "w") as f:
        f.write(haproxy_config(lb_port, stats, [(f"daemon-{n}", d["ws"]) for n, d in daemons.items()]))
    lb = procs.start("haproxy", [haproxy, "-db", "-f", config])

    def both_up():
        assert lb.poll() is None, "haproxy exited"
        return server_states(stats) == {"daemon-a": "UP", "daemon-b": "UP"}
    opslib.wait_for("both daemons UP in HAProxy", both_up)

    async def scenario():
        first, first_streams = await wave(lb_port, FIRST_WAVE)
        # Every subscriber sees exactly one daemon's stream ...
        assert all(len(s) == 1 for s in first_streams), "a subscriber saw both streams"
        on_a = sum(1 for s in first_streams if s == {"streama"})
        # ... and each daemon counts exactly the subscribers that see its stream.
        count_a, count_b = connected(daemons["a"]["metrics"]), connected(daemons["b"]["metrics"])
        assert (count_a, count_b) == (on_a, FIRST_WAVE - on_a), (count_a, count_b, on_a)
        # Least connections: close to even; a quarter each is a generous lower bound.
        assert min(count_a, count_b) >= FIRST_WAVE // 4, (count_a, count_b)
        print(f"first wave: {count_a} on daemon a, {count_b} on daemon b")

        # Translator a goes away: daemon a's next reconnection attempt drops its gauge,
        # /health answers 503, and HAProxy takes it out after its failed checks.
        procs.stop(daemons["a"]["feed"])
        await asyncio.to_thread(opslib.wait_for, "daemon a /health 503", lambda: opslib.http_get(
            f"http://127.0.0.1:{daemons['a']['ws']}/health") == (503, "translator disconnected"),
            timeout=15)
        await asyncio.to_thread(opslib.wait_for, "daemon a DOWN in HAProxy",
                                lambda: server_states(stats).get("daemon-a") == "DOWN", timeout=30)

        second, second_streams = await wave(lb_port, SECOND_WAVE)
        assert all(s == {"streamb"} for s in second_streams), "a new subscriber reached daemon a"
        assert connected(daemons["b"]["metrics"]) == count_b + SECOND_WAVE
        assert connected(daemons["a"]["metrics"]) == count_a, "daemon a's subscribers changed"
        print(f"second wave: all {SECOND_WAVE} on daemon b")
        await asyncio.gather(*(ws.close() for ws in first + second), return_exceptions=True)

    asyncio.run(scenario())
    for name, d in daemons.items():
        assert d["daemon"].poll() is None, f"daemon {name} exited"


if __name__ == "__main__":
    opslib.run_main("haproxy", body)

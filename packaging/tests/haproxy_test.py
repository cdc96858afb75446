#!/usr/bin/env python3
"""haproxy_test.py -- scale-out behind HAProxy, on loopback: two daemons, each fed by its
own translator stand-in with a stream the subscribers can tell apart, behind HAProxy run
with the shipped configuration (only its listen addresses, certificate path and server
lines moved; its descriptor sizing as shipped, under a hard limit of 20,000 descriptors,
common on hosts, so that the file is known to start there).

Checks that a few hundred subscribers spread over both daemons by least connections,
that every subscriber receives its own daemon's events, and that after one translator
stops, that daemon's /health answers 503, HAProxy takes it out and new subscribers all
go to the other daemon. Also the public side: wss:// with a self-signed certificate
(tarnwheel-tail included, as an operator checks the front), /metrics refused, the
dictionary served (a compressed example client fetches it through the front), and the
per-client-address connection limit (clients come from several loopback addresses,
127.0.0.N, as from several hosts). And that the shipped frontend binds no port the
packaged daemon listens on: a balancer may share a host with a daemon.
"""
import asyncio
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opslib  # noqa: E402

SOURCE = os.environ.get("TARNWHEEL_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
SHIPPED = os.path.join(SOURCE, "packaging", "haproxy", "haproxy.cfg")
FIRST_WAVE = 300
SECOND_WAVE = 40
EVENTS_PER_SUBSCRIBER = 3
# The waves come from these client addresses in turn, each staying under the per-address
# limit; the limit itself is tried from another one.
WAVE_ADDRESSES = [f"127.0.0.{n}" for n in range(2, 12)]
CROWDED_ADDRESS = "127.0.0.99"
# A hard descriptor limit many hosts have; HAProxy must start under it as shipped.
COMMON_NOFILE = 20000
DICTIONARY = os.path.join(SOURCE, "server", "data", "tarnwheel.dict")


def shipped_limit():
    """The per-client-address connection limit of the shipped configuration."""
    with open(SHIPPED) as f:
        m = re.search(r"http-request deny deny_status 429 if \{ sc0_conn_cur gt (\d+) \}", f.read())
    assert m, "shipped configuration has no per-address connection limit"
    return int(m.group(1))


def haproxy_config(lb_port, tls_port, pem, stats_socket, servers):
    """The shipped configuration with the frontend's bind lines and the server lines
    replaced; everything that decides the behaviour (descriptor sizing, balance, checks,
    timeouts, TLS, the public paths, the per-address limit) is kept."""
    with open(SHIPPED) as f:
        text = f.read()
    for directive in ("balance leastconn", "option httpchk GET /health",
                      "http-check expect status 200", "timeout tunnel",
                      "tcp-request connection track-sc0 src",
                      "http-request deny deny_status 403 unless { path /subscribe } || { path /health }"
                      " || { path /dictionary } || { path_beg /dictionary/ }"):
        assert directive in text, f"shipped configuration lacks '{directive}'"
    text, n = re.subn(r"(?m)^    bind :443 ssl crt \S+$", f"    bind 127.0.0.1:{tls_port} ssl crt {pem}", text)
    assert n == 1, "expected one TLS bind line"
    text, n = re.subn(r"(?m)^    bind :80$", f"    bind 127.0.0.1:{lb_port}", text)
    assert n == 1, "expected one plain bind line"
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


def self_signed_certificate(procs):
    """A certificate for 127.0.0.1 and its key: (PEM file for HAProxy, client SSL context
    that trusts exactly that certificate)."""
    openssl = opslib.need_tool("openssl")
    key, cert, pem = procs.path("key.pem"), procs.path("cert.pem"), procs.path("haproxy.pem")
    subprocess.run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(pem, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    return pem, ssl.create_default_context(cafile=cert)


async def connect(url, source, ssl_context=None):
    import websockets
    return await websockets.connect(url, ping_interval=None, compression=None, open_timeout=30,
                                    close_timeout=1, local_addr=(source, 0), ssl=ssl_context)


async def read_streams(ws):
    """The set of stream prefixes in the next EVENTS_PER_SUBSCRIBER events."""
    streams = set()
    for _ in range(EVENTS_PER_SUBSCRIBER):
        message = await asyncio.wait_for(ws.recv(), timeout=30)
        streams.add(re.search(r'"did":"did:plc:(stream[ab])', message).group(1))
    return streams


async def subscriber(lb_port, source):
    """Connects through the balancer from `source` and reads EVENTS_PER_SUBSCRIBER events;
    returns the open connection and the set of stream prefixes seen."""
    ws = await connect(f"ws://127.0.0.1:{lb_port}/subscribe", source)
    return ws, await read_streams(ws)


async def wave(lb_port, count):
    results = await asyncio.gather(*(subscriber(lb_port, WAVE_ADDRESSES[i % len(WAVE_ADDRESSES)])
                                     for i in range(count)))
    return [ws for ws, _ in results], [streams for _, streams in results]


def https_status(url, ssl_context):
    return fetch(url, ssl_context)[0]


def fetch(url, ssl_context=None):
    """(status, headers, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=10, context=ssl_context) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def haproxy_info(stats_socket, key):
    """A value of HAProxy's "show info" (e.g. "Maxconn"), or None."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(stats_socket)
        s.sendall(b"show info\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    m = re.search(rf"(?m)^{re.escape(key)}: (\S+)$", data.decode())
    return m and m.group(1)


def dictionary_through_the_front(lb_port, tls_port, ssl_context):
    """The daemons' dictionary passes the front by both of its names on both listeners,
    byte for byte, and the compressed example clients, given no dictionary, fetch it
    through the front and decode what they receive."""
    with open(DICTIONARY, "rb") as f:
        shipped = f.read()
    for base, context in ((f"https://127.0.0.1:{tls_port}", ssl_context), (f"http://127.0.0.1:{lb_port}", None)):
        status, headers, body = fetch(base + "/dictionary", context)
        assert status == 200 and body == shipped, f"{base}/dictionary answered {status}, {len(body)} bytes"
        named = f"{base}/dictionary/{headers['Tarnwheel-Dictionary-Id']}"
        status, _, body = fetch(named, context)
        assert status == 200 and body == shipped, f"{named} answered {status}, {len(body)} bytes"
        status = fetch(base + "/dictionaryx", context)[0]
        assert status == 403, f"{base}/dictionaryx answered {status}, want 403"

    env = {k: v for k, v in os.environ.items() if k != "TARNWHEEL_DICTIONARY"}
    clients = []
    try:
        import zstandard  # noqa: F401
        clients.append([sys.executable, os.path.join(SOURCE, "examples", "clients", "python", "subscribe.py"),
                        f"ws://127.0.0.1:{lb_port}/subscribe?compress=true", "--count", "3"])
    except ImportError:
        print("note: python3-zstandard not installed, the Python example not tried through the front")
    cpp = os.path.join(os.environ.get("TARNWHEEL_BINARY_DIR", ""), "examples", "tarnwheel-example-subscribe")
    if os.path.exists(cpp):
        clients.append([cpp, "127.0.0.1", str(lb_port), "-", "3"])
    assert clients, "no compressed example client to try through the front"
    for argv in clients:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)
        assert r.returncode == 0, (argv, r.returncode, r.stderr)
        lines = r.stdout.splitlines()
        assert len(lines) == 3 and all('"did":"did:plc:stream' in line for line in lines), (argv, r.stdout)
    print(f"dictionary: served through the front, {len(clients)} compressed example client(s) decoded events")


async def public_side(lb_port, tls_port, ssl_context):
    """wss:// works through TLS termination, only /subscribe and /health are public, and
    one client address cannot hold more than the shipped limit of connections."""
    import websockets
    ws = await connect(f"wss://127.0.0.1:{tls_port}/subscribe", WAVE_ADDRESSES[0], ssl_context)
    assert len(await read_streams(ws)) == 1, "a wss:// subscriber saw both streams"
    await ws.close()
    # Without trusting the certificate, the handshake fails: it really is TLS.
    try:
        await connect(f"wss://127.0.0.1:{tls_port}/subscribe", WAVE_ADDRESSES[0], ssl.create_default_context())
        raise AssertionError("an untrusted certificate was accepted")
    except ssl.SSLCertVerificationError:
        pass
    for path, want in (("/metrics", 403), ("/health", 200), ("/Metrics", 403), ("/metrics?x=1", 403)):
        for base, context in ((f"https://127.0.0.1:{tls_port}", ssl_context), (f"http://127.0.0.1:{lb_port}", None)):
            got = await asyncio.to_thread(https_status, base + path, context)
            assert got == want, f"{base}{path} answered {got}, want {want}"

    await asyncio.to_thread(dictionary_through_the_front, lb_port, tls_port, ssl_context)

    limit = shipped_limit()
    crowd = await asyncio.gather(*(connect(f"ws://127.0.0.1:{lb_port}/subscribe", CROWDED_ADDRESS)
                                   for _ in range(limit)))
    try:
        await connect(f"ws://127.0.0.1:{lb_port}/subscribe", CROWDED_ADDRESS)
        raise AssertionError(f"connection {limit + 1} from one address was admitted")
    except websockets.InvalidStatusCode as e:
        assert e.status_code == 429, e.status_code
    # Other addresses are not affected, and a place freed is a place again.
    other = await connect(f"ws://127.0.0.1:{lb_port}/subscribe", WAVE_ADDRESSES[0])
    await crowd[0].close()
    again = await wait_admitted(f"ws://127.0.0.1:{lb_port}/subscribe", CROWDED_ADDRESS)
    await asyncio.gather(*(ws.close() for ws in crowd[1:] + [other, again]), return_exceptions=True)
    print(f"public side: wss:// works, /metrics refused, connection {limit + 1} from one address refused")


async def wait_admitted(url, source, timeout=10):
    """Connects once HAProxy has counted a closed connection out."""
    import websockets
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        try:
            return await connect(url, source)
        except websockets.InvalidStatusCode:
            if asyncio.get_running_loop().time() > deadline:
                raise
            await asyncio.sleep(0.1)


def frontend_leaves_the_daemon_its_ports():
    """The ports the shipped frontend binds are none of those the packaged daemon
    configuration listens on."""
    with open(SHIPPED) as f:
        frontend = set(re.findall(r"(?m)^    bind [^\s]*:(\d+)\b", f.read()))
    with open(os.path.join(SOURCE, "packaging", "tarnwheel.toml")) as f:
        daemon = set(re.findall(r'(?m)^(?:ws_bind|bind) = "[^"]*:(\d+)"', f.read()))
    assert frontend and daemon, (frontend, daemon)
    assert not frontend & daemon, f"the HAProxy frontend binds the daemon's port(s) {sorted(frontend & daemon)}"


def tail_through_tls(tls_port):
    """tarnwheel-tail through the front's TLS: the self-signed certificate is refused by
    default (and not retried), accepted with --insecure."""
    tail = os.environ.get("TARNWHEEL_TAIL")
    if not tail:
        print("note: TARNWHEEL_TAIL not set, tarnwheel-tail not tried through TLS")
        return
    url = f"wss://127.0.0.1:{tls_port}"
    refused = subprocess.run([tail, url, "--count", "3", "--reconnect"], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1 and "certificate not trusted" in refused.stderr, (refused.returncode, refused.stderr)
    ok = subprocess.run([tail, url, "--count", "3", "--quiet", "--insecure"], capture_output=True, text=True, timeout=60)
    assert ok.returncode == 0, (ok.returncode, ok.stderr)
    assert len(ok.stdout.splitlines()) == 3 and all('"did":"did:plc:stream' in line for line in ok.stdout.splitlines()), ok.stdout


def body(procs):
    frontend_leaves_the_daemon_its_ports()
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
        daemon, ws_port, metrics_port = procs.daemon(f"daemon-{name}", sock, server_extra="serve_dictionary = true\n")
        daemons[name] = dict(feed=feed, daemon=daemon, ws=ws_port, metrics=metrics_port)
    for name, d in daemons.items():
        opslib.wait_for(f"daemon {name} healthy",
                        lambda d=d: opslib.http_get(f"http://127.0.0.1:{d['ws']}/health")[0] == 200)

    lb_port, tls_port = opslib.free_port(), opslib.free_port()
    pem, ssl_context = self_signed_certificate(procs)
    stats = procs.path("haproxy.sock")
    config = procs.path("haproxy.cfg")
    with open(config, "w") as f:
        f.write(haproxy_config(lb_port, tls_port, pem, stats,
                               [(f"daemon-{n}", d["ws"]) for n, d in daemons.items()]))
    # As shipped, under a hard descriptor limit of 20,000 (lowering a limit needs no
    # privilege; a host already below it keeps its own).
    limit = [shutil.which("prlimit")]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    nofile = COMMON_NOFILE if hard == resource.RLIM_INFINITY else min(hard, COMMON_NOFILE)
    limit = [limit[0], f"--nofile={nofile}:{nofile}"] if limit[0] else []
    if not limit:
        print("note: prlimit not found, HAProxy runs under this shell's descriptor limit")
    lb = procs.start("haproxy", limit + [haproxy, "-db", "-f", config])

    def both_up():
        assert lb.poll() is None, "haproxy exited"
        return server_states(stats) == {"daemon-a": "UP", "daemon-b": "UP"}
    opslib.wait_for("both daemons UP in HAProxy", both_up)
    maxconn = int(haproxy_info(stats, "Maxconn") or 0)
    print(f"haproxy: started as shipped under {nofile} descriptors, maxconn {maxconn}")
    assert maxconn >= nofile // 2 - 100, f"HAProxy sized itself to {maxconn} connections under {nofile} descriptors"

    tail_through_tls(tls_port)

    async def scenario():
        await public_side(lb_port, tls_port, ssl_context)
        # The public side's connections are gone before the daemons' counts are compared.
        await asyncio.to_thread(opslib.wait_for, "no subscribers left", lambda: all(
            connected(d["metrics"]) == 0 for d in daemons.values()))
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

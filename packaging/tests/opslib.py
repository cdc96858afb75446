"""opslib.py -- helpers shared by the operations tests: free ports, temporary folders,
the daemon and its translator stand-in as child processes, and small HTTP and WebSocket
clients. Every process started here is stopped by Processes.stop_all()."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from ports import free_port  # noqa: E402,F401  (opslib.free_port for the tests)

SKIP = 77


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def need_tool(name):
    path = shutil.which(name)
    if path is None:
        skip(f"{name} not found")
    return path


def need_env(name):
    value = os.environ.get(name)
    if not value or not os.path.exists(value):
        skip(f"{name} is not set to an existing file (run through ctest)")
    return value


def http_get(url, timeout=5):
    """Returns (status, body text); status 0 when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, ConnectionError, TimeoutError, socket.timeout):
        return 0, ""


def wait_for(what, predicate, timeout=30, interval=0.2):
    """Polls predicate until it returns a true value, which is returned; fails the test
    with `what` after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def metric_value(text, name):
    """The value of the unlabelled sample `name` in an exposition text, or None."""
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def commit_events(did_prefix, count):
    """`count` commit events in the translator's JSON form, one per line, whose dids all
    begin with did_prefix so that a subscriber can tell which stream it is on."""
    lines = []
    for i in range(count):
        lines.append(json.dumps({
            "did": f"{did_prefix}{i % 17}",
            "time_us": 1700000000000000 + i,
            "kind": "commit",
            "commit": {"rev": f"rev{i}", "operation": "create", "collection": "org.demo.feed.post",
                       "rkey": f"k{i}", "cid": f"cid{i}",
                       "record": {"text": f"event {i}", "$type": "org.demo.feed.post"}},
        }, separators=(",", ":")))
    return "\n".join(lines) + "\n"


class Processes:
    def __init__(self, name):
        self.dir = tempfile.mkdtemp(prefix=f"tarnwheel-{name}-", dir="/tmp")
        self.children = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, name, argv, env=None):
        log = open(self.path(f"{name}.log"), "wb")
        full_env = dict(os.environ, NO_COLOR="1")
        full_env.update(env or {})
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=full_env,
                             start_new_session=True)
        p.log_path = log.name
        p.label = name
        self.children.append(p)
        return p

    def log(self, p):
        with open(p.log_path, errors="replace") as f:
            return f.read()

    def feed(self, name, socket_path, replay=None, rate=100):
        argv = [need_env("TARNWHEEL_FEED"), "--socket", socket_path, "--rate", str(rate), "--quiet"]
        if replay:
            argv += ["--replay", replay, "--loop"]
        p = self.start(name, argv)
        wait_for(f"{name} socket", lambda: os.path.exists(socket_path) or p.poll() is not None)
        if p.poll() is not None:
            raise AssertionError(f"{name} exited: {self.log(p)}")
        return p

    def daemon(self, name, socket_path, max_subscribers=1000, server_extra=""):
        """Starts tarnwheel-server on free ports, with the lines `server_extra` added to its
        [server] table; returns (process, ws_port, metrics_port) once both listeners are
        open."""
        ws_port, metrics_port = free_port(), free_port()
        config = self.path(f"{name}.toml")
        with open(config, "w") as f:
            f.write(f'[server]\nipc_socket_path = "{socket_path}"\n'
                    f'ws_bind = "127.0.0.1:{ws_port}"\nmax_subscribers = {max_subscribers}\n'
                    f'{server_extra}'
                    f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n')
        p = self.start(name, [need_env("TARNWHEEL_SERVER"), "--config", config])

        def listening():
            if p.poll() is not None:
                raise AssertionError(f"{name} exited: {self.log(p)}")
            text = self.log(p)
            return "WS server listening" in text and "metrics endpoint listening" in text
        wait_for(f"{name} listeners", listening)
        return p, ws_port, metrics_port

    def stop(self, p, sig=signal.SIGINT, timeout=10):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def stop_all(self, keep=False):
        for p in reversed(self.children):
            if p.poll() is None:
                self.stop(p, timeout=5)
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def dump_logs(self):
        for p in self.children:
            print(f"----- {p.label} (exit {p.poll()}) -----")
            print(self.log(p)[-3000:])


def run_main(name, body):
    """Runs body(procs) with a Processes set; prints the children's logs on failure."""
    procs = Processes(name)
    ok = False
    try:
        body(procs)
        ok = True
    finally:
        if not ok:
            procs.dump_logs()
        procs.stop_all()
    print(f"{name}: passed")

#!/usr/bin/env python3
"""readme_test.py -- the commands of the README's Subscribing section, run in their order on
a built tree as a new user would run them: scripts/demo in one "terminal", then each client
command in another. The commands are read from README.md, so the README cannot drift from
what works. The only changes made to them: build/ is the tree under test, the demo gets a
free port (--port) and the clients its URL.

Also the demo's own promises: the banner only once /health answers, a start without
warnings, a quiet feed, Ctrl-C ends everything with status 0, and a daemon that cannot start ends the demo with a clear
message and status 1.
"""
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = os.environ["TARNWHEEL_SOURCE_DIR"]
BINARY = os.environ["TARNWHEEL_BINARY_DIR"]
PRETTY_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\d (commit [a-z]+|identity|account) did:")


def free_port_pair():
    """A port P with P and P + 1 free a moment ago (the demo puts metrics on P + 1)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port >= 65535:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
        return port
    raise AssertionError("no two adjacent free ports")


def readme_commands():
    """The indented command block of the README's Subscribing section, comments removed."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    section = text.split("\n## Subscribing\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"\n\n((?:    \S.*\n)+)", section)
    assert block, "the Subscribing section has no indented command block"
    commands = []
    for line in block.group(1).splitlines():
        argv = shlex.split(line, comments=True)
        if argv:
            commands.append(argv)
    return commands


def start(argv, log_dir, name, cwd=SOURCE, env=None):
    """A child in a process group of its own, SIGINT at its default (as in a terminal),
    standard output and error in files."""
    out = open(os.path.join(log_dir, name + ".out"), "wb")
    err = open(os.path.join(log_dir, name + ".err"), "wb")
    proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                            env=dict(os.environ, **(env or {})), start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    proc.out_path, proc.err_path = out.name, err.name
    return proc


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.1)


def ctrl_c(proc, timeout=20):
    """What Ctrl-C in its terminal does: SIGINT to the whole process group. The exit status."""
    os.killpg(proc.pid, signal.SIGINT)
    return proc.wait(timeout)


def health(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as r:
            return r.status
    except OSError:
        return 0


def demo_env():
    return {"BUILD_DIR": BINARY, "NO_COLOR": "1"}


def run_readme(log_dir):
    commands = readme_commands()
    assert commands[0] == ["scripts/demo"], f"the block no longer starts with scripts/demo: {commands[0]}"
    port = free_port_pair()
    url = f"ws://127.0.0.1:{port}"
    demo = start(["scripts/demo", "--port", str(port)], log_dir, "demo", env=demo_env())
    try:
        # Setting up and building may take a while on a cold tree; here it is built.
        wait_for("the demo's banner", lambda: "is up on" in read(demo.err_path) or demo.poll() is not None, 600)
        assert demo.poll() is None, f"the demo ended ({demo.returncode}):\n{read(demo.err_path)}"
        assert health(port) == 200, "banner shown while /health does not answer 200"
        # The stand-in's socket is there before the daemon starts: no warning that it is not.
        warnings = [line for line in read(demo.out_path).splitlines() if " WARN " in line]
        assert not warnings, f"the demo's daemon started with warnings: {warnings}"
        assert f"{url}" in read(demo.err_path)

        for n, argv in enumerate(commands[1:], 1):
            if not argv[0].startswith("build/"):
                raise AssertionError(f"the README shows a command this test cannot run yet: {argv}")
            argv = [os.path.join(BINARY, argv[0][len("build/"):]), url] + argv[1:]
            print("running", shlex.join(argv), flush=True)
            client = start(argv, log_dir, f"client{n}")
            if "--count" in argv:
                count = int(argv[argv.index("--count") + 1])
                status = client.wait(60)
                out = read(client.out_path).splitlines()
                assert status == 0, f"{argv} exited {status}: {read(client.err_path)}"
                assert len(out) == count, f"{len(out)} lines, want {count}"
                for line in out:
                    event = json.loads(line)
                    if "--collection" in argv:
                        assert event["commit"]["collection"] == argv[argv.index("--collection") + 1], line
            else:
                # Runs until Ctrl-C: let it show a screenful first.
                wait_for(f"{argv} output", lambda: len(read(client.out_path).splitlines()) >= 20
                         or client.poll() is not None, 60)
                assert client.poll() is None, f"{argv} ended: {read(client.err_path)}"
                assert ctrl_c(client) == 0, "a client ended by Ctrl-C did not exit 0"
                for line in read(client.out_path).splitlines():
                    if "--pretty" in argv:
                        assert PRETTY_LINE.match(line), line
                    else:
                        json.loads(line)

        assert "events sent" not in read(demo.err_path), "the feed's progress lines are not quiet"
        assert ctrl_c(demo) == 0, f"the demo did not exit 0 on Ctrl-C:\n{read(demo.err_path)}"
        assert "SIGINT received, shutting down" in read(demo.out_path)
        assert health(port) == 0, "the daemon still answers after the demo ended"
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()


def run_daemon_fails(log_dir):
    """The port held by someone else: the daemon cannot start, the demo says so."""
    port = free_port_pair()
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", port))
        holder.listen()
        demo = start(["scripts/demo", "--port", str(port)], log_dir, "demo-taken", env=demo_env())
        try:
            status = demo.wait(600)
        finally:
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGKILL)
    err = read(demo.err_path)
    assert status == 1, f"exit status {status}:\n{err}"
    assert "demo: tarnwheel-server exited with status" in err, err
    assert "is up on" not in err, "banner shown for a daemon that never came up"


def main():
    with tempfile.TemporaryDirectory(prefix="tarnwheel-readme-") as log_dir:
        ok = False
        try:
            run_readme(log_dir)
            run_daemon_fails(log_dir)
            ok = True
        finally:
            if not ok:
                for name in sorted(os.listdir(log_dir)):
                    print(f"----- {name} -----\n{read(os.path.join(log_dir, name))[-3000:]}")
    print("readme test: passed")


if __name__ == "__main__":
    sys.exit(main())

"""ports.py -- loopback ports for the Python tests and benchmarks that start a daemon.

Imported by path (the scripts put tests/support on sys.path), so that every script picks
its ports one way."""
import socket


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago: the kernel's pick for a bind to
    port 0. Another process may take it before the caller binds; the callers start their
    own daemon on it at once and treat a failed bind as a failed start."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

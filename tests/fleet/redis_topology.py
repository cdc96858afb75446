"""redis_topology.py -- a Redis master, its replica and three Sentinels on loopback ports in a
temporary folder, for the fleet's tests and benchmarks, with the faults they need: the master
killed (a Sentinel failover), Redis restarted empty, Redis stopped for a while, the stream
trimmed.

Every process is started with a parent-death signal, so none outlives the test even when
the test itself is killed; stop() ends them all, also after a failure. Persistence is off
(no RDB, no AOF): a Redis that is restarted comes back empty, as one without a disk would.
Children are started from the calling thread only: the parent-death signal follows the
thread that started a child, so a helper thread must never start one.

    topo = RedisTopology(folder)      # ports chosen here
    topo.start()                      # master + replica + 3 Sentinels, quorum 2
    topo.master_address()             # ("127.0.0.1", port) as the Sentinels see it
    topo.kill_master()                # SIGKILL; returns once the Sentinels promoted the replica
    ...
    topo.stop()
"""
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402,F401  (also for the fleet scripts)

MASTER_NAME = "tarnwheel"
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class RedisError(Exception):
    pass


def _read_reply(f):
    """One RESP reply from a buffered socket file: str, int, None, list or RedisError."""
    line = f.readline()
    if not line:
        raise ConnectionError("redis closed the connection")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        return RedisError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        data = f.read(n + 2)
        return data[:-2].decode(errors="replace")
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_read_reply(f) for _ in range(n)]
    raise RedisError(f"unexpected reply {line[:40]!r}")


def command(port, *args, timeout=5.0):
    """Sends one command to the Redis or Sentinel on 127.0.0.1:port and returns its reply;
    a Redis error reply is raised as RedisError, a refused connection as OSError."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        parts = [f"*{len(args)}\r\n".encode()]
        for a in args:
            b = a if isinstance(a, bytes) else str(a).encode()
            parts.append(b"$%d\r\n%s\r\n" % (len(b), b))
        s.sendall(b"".join(parts))
        reply = _read_reply(s.makefile("rb"))
    if isinstance(reply, RedisError):
        raise reply
    return reply


def info(port, section):
    """INFO section as a dict of its fields."""
    out = {}
    for line in command(port, "INFO", section).splitlines():
        if ":" in line and not line.startswith("#"):
            k, v = line.split(":", 1)
            out[k] = v
    return out


def wait_until(what, predicate, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except (OSError, RedisError, ConnectionError):
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


class RedisTopology:
    """A master and a replica (`nodes`, by port) and three Sentinels watching them. Which
    node is master changes with failovers; master_port() asks the Sentinels."""

    def __init__(self, folder, down_after_ms=1000, failover_timeout_ms=4000):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)
        self.down_after_ms, self.failover_timeout_ms = down_after_ms, failover_timeout_ms
        self.node_ports = [free_port(), free_port()]
        self.sentinel_ports = [free_port() for _ in range(3)]
        self.procs = {}  # port -> Popen
        self.logs = []

    # -- processes -------------------------------------------------------------------------

    def _spawn(self, port, argv, name):
        log = open(os.path.join(self.dir, f"{name}-{port}.log"), "ab")
        self.logs.append(log.name)
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             preexec_fn=_die_with_parent, cwd=self.dir)
        log.close()
        self.procs[port] = p
        return p

    def _start_node(self, port, replica_of=None):
        conf = os.path.join(self.dir, f"redis-{port}.conf")
        # A replica stores what it synced in its dump file and a start would load it: a node
        # started here is always empty.
        try:
            os.unlink(os.path.join(self.dir, f"dump-{port}.rdb"))
        except FileNotFoundError:
            pass
        with open(conf, "w") as f:
            f.write(f"port {port}\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\n"
                    f'dir {self.dir}\nsave ""\nappendonly no\ndbfilename dump-{port}.rdb\n'
                    "loglevel notice\n"
                    # A replica that lost its master keeps answering reads while it resyncs.
                    "replica-serve-stale-data yes\n")
            if replica_of:
                f.write(f"replicaof 127.0.0.1 {replica_of}\n")
        self._spawn(port, ["redis-server", conf], "redis")
        wait_until(f"redis on {port}", lambda: command(port, "PING") == "PONG", timeout=15)

    def _start_sentinel(self, port, master_port):
        conf = os.path.join(self.dir, f"sentinel-{port}.conf")
        with open(conf, "w") as f:
            f.write(f"port {port}\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\ndir {self.dir}\n"
                    f"sentinel monitor {MASTER_NAME} 127.0.0.1 {master_port} 2\n"
                    f"sentinel down-after-milliseconds {MASTER_NAME} {self.down_after_ms}\n"
                    f"sentinel failover-timeout {MASTER_NAME} {self.failover_timeout_ms}\n"
                    f"sentinel parallel-syncs {MASTER_NAME} 1\n")
        self._spawn(port, ["redis-sentinel", conf], "sentinel")
        wait_until(f"sentinel on {port}", lambda: command(port, "PING") == "PONG", timeout=15)

    def _kill(self, port):
        p = self.procs.pop(port, None)
        if p and p.poll() is None:
            p.kill()
            p.wait()

    def start(self):
        """Master on node_ports[0], its replica on node_ports[1], the Sentinels; returns once
        the replica is in sync and every Sentinel knows the replica and the other two."""
        master, replica = self.node_ports
        self._start_node(master)
        self._start_node(replica, replica_of=master)
        self.wait_in_sync(master, replica)
        for port in self.sentinel_ports:
            self._start_sentinel(port, master)
        self.wait_sentinels_settled()

    def stop(self):
        for port in list(self.procs):
            self._kill(port)

    def alive(self):
        return [port for port, p in self.procs.items() if p.poll() is None]

    # -- state -----------------------------------------------------------------------------

    def sentinel_addresses(self):
        return [f"127.0.0.1:{p}" for p in self.sentinel_ports]

    def master_port(self):
        """The master's port as a quorum of Sentinels reports it (None while they disagree)."""
        seen = []
        for port in self.sentinel_ports:
            try:
                host, p = command(port, "SENTINEL", "get-master-addr-by-name", MASTER_NAME)
                seen.append(int(p))
            except (OSError, RedisError, TypeError, ValueError):
                pass
        for p in set(seen):
            if seen.count(p) >= 2:
                return p
        return None

    def replica_port(self):
        master = self.master_port()
        return next(p for p in self.node_ports if p != master)

    def wait_in_sync(self, master, replica, timeout=30):
        def synced():
            r = info(replica, "replication")
            return (r.get("role") == "slave" and r.get("master_port") == str(master)
                    and r.get("master_link_status") == "up" and r.get("master_sync_in_progress") == "0")
        wait_until(f"replica {replica} in sync with {master}", synced, timeout)

    def wait_sentinels_settled(self, timeout=30):
        """Every Sentinel names the same master, sees one replica and the two other Sentinels."""
        def settled():
            masters = set()
            for port in self.sentinel_ports:
                row = command(port, "SENTINEL", "master", MASTER_NAME)
                fields = dict(zip(row[0::2], row[1::2]))
                if int(fields["num-slaves"]) < 1 or int(fields["num-other-sentinels"]) < 2:
                    return False
                if "s_down" in fields["flags"] or "o_down" in fields["flags"]:
                    return False
                masters.add(fields["port"])
            return len(masters) == 1
        wait_until("the Sentinels to agree on a master with a replica", settled, timeout)

    # -- faults ----------------------------------------------------------------------------

    def kill_master(self, timeout=30):
        """SIGKILLs the master; returns (old port, new port) once a quorum of Sentinels names
        the promoted replica. The old node is not restarted (restart_as_replica does)."""
        old = self.master_port()
        assert old is not None, "no master to kill"
        self._kill(old)
        new = wait_until("a Sentinel failover", lambda: (p := self.master_port()) not in (None, old) and p,
                         timeout)
        wait_until("the promoted replica to answer as master",
                   lambda: info(new, "replication").get("role") == "master", timeout)
        return old, new

    def restart_as_replica(self, port):
        """Starts the node on `port` again, empty, as a replica of the current master, and
        waits until it is in sync and the Sentinels count it."""
        master = self.master_port()
        self._start_node(port, replica_of=master)
        self.wait_in_sync(master, port)
        self.wait_sentinels_settled()

    def _with_patient_sentinels(self, action, patience_ms):
        """Runs action() while the Sentinels wait patience_ms before judging the master down,
        so that a planned outage of the master is not answered with a failover."""
        for port in self.sentinel_ports:
            command(port, "SENTINEL", "SET", MASTER_NAME, "down-after-milliseconds", patience_ms)
        try:
            action()
        finally:
            for port in self.sentinel_ports:
                command(port, "SENTINEL", "SET", MASTER_NAME, "down-after-milliseconds", self.down_after_ms)

    def restart_empty(self):
        """Redis restarted without its data: master and replica are killed and started again
        empty on their ports, in the same roles. Returns the master's port."""
        master, replica = self.master_port(), self.replica_port()

        def restart():
            self._kill(replica)
            self._kill(master)
            self._start_node(master)
            self._start_node(replica, replica_of=master)
            self.wait_in_sync(master, replica)
        self._with_patient_sentinels(restart, 600_000)
        self.wait_sentinels_settled()
        return master

    def outage(self, seconds, during=None):
        """Redis unreachable for `seconds`: master and replica killed, then started again empty
        in the same roles (nothing persisted). `during()`, if given, runs while Redis is down
        (it should take about `seconds`; the rest is slept). Returns the master's port."""
        master, replica = self.master_port(), self.replica_port()

        def down_and_up():
            self._kill(replica)
            self._kill(master)
            began = time.monotonic()
            if during:
                during()
            left = seconds - (time.monotonic() - began)
            if left > 0:
                time.sleep(left)
            self._start_node(master)
            self._start_node(replica, replica_of=master)
            self.wait_in_sync(master, replica)
        self._with_patient_sentinels(down_and_up, 600_000)
        self.wait_sentinels_settled()
        return master

    def trim(self, stream, keep):
        """XTRIM the stream on the master to exactly `keep` entries; returns how many went."""
        removed = command(self.master_port(), "XTRIM", stream, "MAXLEN", keep)
        self.wait_in_sync(self.master_port(), self.replica_port())
        return removed

    def stream_length(self, stream):
        return command(self.master_port(), "XLEN", stream)

    def used_memory(self):
        return int(info(self.master_port(), "memory")["used_memory"])

    def dump_logs(self, tail=2000):
        for path in self.logs:
            try:
                with open(path, errors="replace") as f:
                    text = f.read()
            except OSError:
                continue
            print(f"----- {os.path.basename(path)} -----")
            print(text[-tail:])

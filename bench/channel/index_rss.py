#!/usr/bin/env python3
# index_rss.py -- the subscriber index's memory: a daemon's RSS before, with 100 subscribers of
# 2,000 distinct short DIDs each, and after they left.  usage: index_rss.py DAEMON PORT
# RSS of a daemon before, with 100 subscribers of 2,000 short distinct DIDs each, and after they left.
import os, socket, subprocess, sys, time, tempfile
binary, port = sys.argv[1], int(sys.argv[2])
d = tempfile.mkdtemp()
conf = os.path.join(d, "t.toml")
open(conf, "w").write(f'[logging]\nlevel="warn"\n[server]\nipc_socket_path="{d}/none.sock"\nws_bind="127.0.0.1:{port}"\nmax_subscribers=200\n[server.metrics]\nbind="127.0.0.1:{port+1}"\n')
p = subprocess.Popen([binary, "--config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def rss():
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmRSS"): return int(line.split()[1]) / 1024
time.sleep(1.5)
before = rss()
socks = []
for c in range(100):
    dids = ",".join(str(c * 2000 + i) for i in range(2000))
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /subscribe?wantedDids={dids} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
    r = s.recv(4096)
    assert r.startswith(b"HTTP/1.1 101"), r[:80]
    socks.append(s)
time.sleep(2)
during = rss()
for s in socks: s.close()
time.sleep(3)
after = rss()
p.terminate(); p.wait()
print(f"{binary}: RSS before {before:.1f} MiB, with 100 subscribers {during:.1f} MiB, after they left {after:.1f} MiB")

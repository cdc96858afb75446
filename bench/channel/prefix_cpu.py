#!/usr/bin/env python3
# prefix_cpu.py -- the cost per event of subscribers that want collections by prefix, against
# the same number wanting exact collections.  usage: prefix_cpu.py DAEMON FEED PORT N prefix|exact
# Daemon CPU per event with N parked subscribers that each want a distinct collection prefix
# no event matches (or an exact collection, for comparison): measured over 10 s at 2,000 events/s.
import os, socket, subprocess, sys, time, tempfile
binary, feed, port, n, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
d = tempfile.mkdtemp()
conf = os.path.join(d, "t.toml")
open(conf, "w").write(f'[logging]\nlevel="warn"\n[server]\nipc_socket_path="{d}/f.sock"\nws_bind="127.0.0.1:{port}"\nmax_subscribers=5000\nsubscriber_messages=true\n[server.metrics]\nbind="127.0.0.1:{port+1}"\n')
f = subprocess.Popen([feed, "--socket", f"{d}/f.sock", "--rate", "2000", "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(0.5)
p = subprocess.Popen([binary, "--config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1.5)
socks = []
for c in range(n):
    coll = f"x.y{c}.*" if kind == "prefix" else f"x.y{c}.post"
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /subscribe?wantedCollections={coll} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n".encode())
    assert s.recv(4096).startswith(b"HTTP/1.1 101")
    socks.append(s)
time.sleep(2)
def cpu():
    fields = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
c0, t0 = cpu(), time.time(); time.sleep(10); c1, t1 = cpu(), time.time()
print(f"{kind} x {n}: daemon CPU {100*(c1-c0)/(t1-t0):.1f} % of a core at 2,000 events/s = {1e6*(c1-c0)/((t1-t0)*2000):.1f} us per event")
p.terminate(); f.terminate(); p.wait(); f.wait()

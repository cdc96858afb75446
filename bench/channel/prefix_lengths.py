#!/usr/bin/env python3
# prefix_lengths.py -- the daemon's CPU per event with subscribers that each want many collection
# prefixes of distinct lengths.  usage: prefix_lengths.py DAEMON FEED PORT N P corpus|long
# N parked subscribers (subscriber_messages on) each send one filter message wanting P prefixes
# ("s<i>." then 0..P-1 "q" then ".*": P distinct lengths, none matching an event); the feed sends
# its corpus (collections of 21-25 bytes) or, with "long", events whose collection is one name of
# 371 bytes in 41 segments. The daemon's CPU over 10 s at 2,000 events/s.
import json, os, socket, struct, subprocess, sys, tempfile, time

binary, feed, port, n, per, names = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
d = tempfile.mkdtemp()
conf = os.path.join(d, "t.toml")
open(conf, "w").write(f'[logging]\nlevel="warn"\n[server]\nipc_socket_path="{d}/f.sock"\nws_bind="127.0.0.1:{port}"\n'
                      f'max_subscribers=5000\nsubscriber_messages=true\n[server.metrics]\nbind="127.0.0.1:{port+1}"\n')
source = []
if names == "long":
    name = "com.example" + "".join(f".segment{i % 10}" for i in range(40))
    with open(os.path.join(d, "long.jsonl"), "w") as out:
        for i in range(1000):
            out.write(json.dumps({"did": f"did:plc:abcdefghijklmnopqrstu{i:03d}", "time_us": 1700000000000000 + i,
                                  "kind": "commit", "commit": {"rev": "3aaa", "operation": "create", "collection": name,
                                                               "rkey": "3bbb", "cid": "bafyxyz", "record": {"text": "hi"}}}) + "\n")
    source = ["--replay", os.path.join(d, "long.jsonl"), "--loop"]
f = subprocess.Popen([feed, "--socket", f"{d}/f.sock", "--rate", "2000", "--quiet"] + source,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(0.5)
p = subprocess.Popen([binary, "--config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(1.5)


def text_frame(text):  # one masked client text frame
    b, mask = text.encode(), b"\x01\x02\x03\x04"
    n = len(b)
    head = b"\x81" + (bytes([0x80 | n]) if n < 126 else b"\xfe" + struct.pack(">H", n) if n < 65536 else b"\xff" + struct.pack(">Q", n))
    return head + mask + bytes(x ^ mask[i % 4] for i, x in enumerate(b))


socks = []
for c in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 101")
    s.sendall(text_frame(json.dumps({"wantedCollections": [f"s{c}." + "q" * k + ".*" for k in range(per)]})))
    socks.append(s)
time.sleep(2)


def cpu():
    fields = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


c0, t0 = cpu(), time.time()
time.sleep(10)
c1, t1 = cpu(), time.time()
print(f"{n} x {per} prefixes, {names} names: daemon CPU {100*(c1-c0)/(t1-t0):.1f} % of a core at 2,000 events/s "
      f"= {1e6*(c1-c0)/((t1-t0)*2000):.1f} us per event")
p.terminate(); f.terminate(); p.wait(); f.wait()

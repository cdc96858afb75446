#!/usr/bin/python3
"""latency.py -- what the fleet's bus adds to a subscriber's latency: one subscriber on the
writer and one on a reader, side by side, each measuring its arrival time against the
event's time_us (stamped by `tarnwheel-feed --stamp` when it sends). Prints p50/p99 of
both and the difference. Usage: latency.py WRITER_PORT READER_PORT SECONDS"""
import asyncio
import json
import sys
import time

import websockets


async def listen(port, seconds, out):
    async with websockets.connect(f"ws://127.0.0.1:{port}/subscribe", ping_interval=None, max_size=None) as ws:
        end = time.time() + seconds
        while time.time() < end:
            msg = await ws.recv()
            now_us = time.time_ns() // 1000
            out.append(now_us - json.loads(msg)["time_us"])


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] / 1000.0


async def main():
    wport, rport, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    w, r = [], []
    await asyncio.gather(listen(wport, seconds, w), listen(rport, seconds, r))
    for name, v in (("writer", w), ("reader", r)):
        print(f"{name}: {len(v)} events, p50 {pct(v, 0.5):.3f} ms, p99 {pct(v, 0.99):.3f} ms")
    print(f"added by the bus: p50 {pct(r, 0.5) - pct(w, 0.5):+.3f} ms, p99 {pct(r, 0.99) - pct(w, 0.99):+.3f} ms")


asyncio.run(main())

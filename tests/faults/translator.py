#!/usr/bin/python3
# translator.py -- a test translator: takes one connection on an inherited listening
# socket, writes numbered events (time_us = sequence number) as frames, then dies by
# SIGKILL, optionally in the middle of one more frame.
#
#   translator.py --fd N --start S --count K [--cut C] [--rate R] [--size B] [--invalid]
#                 [--base T] [--shape string|random|keys|zeros]
#
# --cut C   after the K frames, write the first C bytes of frame S+K, then die
#           (0: die at the frame boundary; 1-3: inside the length prefix)
# --rate R  events per second, 0 for as fast as the socket takes them
# --size B  pad every payload to B bytes (at least the plain event's size)
# --invalid payloads of B bytes that are not an event (they fail to decode)
# --shape   what fills a padded payload: one long string in the record ("string", the
#           default), one long string of random letters that compression cannot shrink
#           much ("random"), duplicate keys ("keys": {"a":0,"a":0,...}) or a long array
#           ("zeros": "a":[0,0,...])
# --base T  time_us = T + sequence number (default 0), e.g. the current time in microseconds
import argparse
import base64
import os
import random
import signal
import socket
import struct
import time

DIDS = [f"did:plc:{i:024d}" for i in range(64)]


def event_payload(seq: int, size: int, base: int = 0, shape: str = "string") -> bytes:
    # time_us is written right-aligned in a fixed width so that a padded template can be
    # reused for huge payloads: JSON allows the blanks.
    head = (
        '{"did":"%s","time_us":%20d,"kind":"commit","commit":{"rev":"3l%012d","operation":"create",'
        '"collection":"org.demo.feed.post","rkey":"3k%012d","cid":"bafyreib2rxk3rh6kzwq","record":'
        '{"$type":"org.demo.feed.post"'
        % (DIDS[seq % len(DIDS)], base + seq, seq, seq)
    ).encode()
    head, unit, tail = {
        "string": (head + b',"createdAt":"2024-05-01T10:00:00.000Z","text":"', b"x", b'"}}}'),
        "random": (head + b',"createdAt":"2024-05-01T10:00:00.000Z","text":"', b"x", b'"}}}'),
        "keys": (head, b',"a":0', b"}}}"),
        "zeros": (head + b',"a":[0', b",0", b"]}}}"),
    }[shape]
    fill = max(0, size - len(head) - len(tail)) // len(unit)
    if shape == "random":
        # Base64 letters: about 6 bits of 8 carry information, and none needs escaping.
        return head + base64.b64encode(random.Random(seq).randbytes(fill * 3 // 4 + 3))[:fill] + tail
    return head + unit * fill + tail


class Frames:
    """Frames for consecutive sequence numbers; big payloads are built once and patched."""

    def __init__(self, size: int, invalid: bool, base: int = 0, shape: str = "string"):
        self.size, self.invalid, self.base, self.shape = size, invalid, base, shape
        self.template = None
        if size > 65536:
            self.template = bytearray(event_payload(0, size, 0, shape))
            self.at = self.template.index(b'"time_us":') + len('"time_us":')

    def frame(self, seq: int) -> bytes:
        if self.invalid:
            payload = b"x" * self.size
        elif self.template is not None:
            self.template[self.at:self.at + 20] = b"%20d" % (self.base + seq)
            payload = bytes(self.template)
        else:
            payload = event_payload(seq, self.size, self.base, self.shape)
        return struct.pack("<I", len(payload)) + payload


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--fd", type=int, required=True)
    p.add_argument("--start", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--cut", type=int, default=0)
    p.add_argument("--rate", type=float, default=0)
    p.add_argument("--size", type=int, default=0)
    p.add_argument("--invalid", action="store_true")
    p.add_argument("--base", type=int, default=0)
    p.add_argument("--shape", choices=["string", "random", "keys", "zeros"], default="string")
    a = p.parse_args()

    try:
        feed(a)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the daemon went away first; die the same way
    os.kill(os.getpid(), signal.SIGKILL)


def feed(a) -> None:
    listener = socket.socket(fileno=a.fd)
    conn, _ = listener.accept()
    frames = Frames(a.size, a.invalid, a.base, a.shape)
    t0 = time.monotonic()
    sent = 0
    while sent < a.count:
        if a.rate > 0:
            due = min(a.count, int((time.monotonic() - t0) * a.rate) + 1)
            if due <= sent:
                time.sleep(0.002)
                continue
        else:
            due = min(a.count, sent + 64)
        conn.sendall(b"".join(frames.frame(a.start + i) for i in range(sent, due)))
        sent = due
    if a.cut > 0:
        last = frames.frame(a.start + a.count)
        conn.sendall(last[: min(a.cut, len(last) - 1)])  # never the whole frame


if __name__ == "__main__":
    main()

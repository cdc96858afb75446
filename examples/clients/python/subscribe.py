#!/usr/bin/env python3
"""subscribe.py -- subscribe to tarnwheel-server with compression and print each event as
one JSON line. Needs the Debian packages python3-websockets and python3-zstandard.

usage: subscribe.py [URL] [--dictionary PATH] [--count N]
  URL defaults to ws://127.0.0.1:9001/subscribe?compress=true
"""
import argparse
import asyncio
import json
import sys

import websockets
import zstandard


async def main() -> int:
    parser = argparse.ArgumentParser(description="Print tarnwheel-server events as JSON lines.")
    parser.add_argument("url", nargs="?", default="ws://127.0.0.1:9001/subscribe?compress=true")
    parser.add_argument("--dictionary", default="server/data/tarnwheel.dict",
                        help="the daemon's zstd dictionary (default: %(default)s)")
    parser.add_argument("--count", type=int, default=0, help="stop after N events (default: never)")
    args = parser.parse_args()

    with open(args.dictionary, "rb") as f:
        dictionary = zstandard.ZstdCompressionDict(f.read())
    decompressor = zstandard.ZstdDecompressor(dict_data=dictionary)

    # The daemon never reads from its subscribers, so it answers neither pings nor a
    # closing handshake: no pings, and do not wait long for the handshake when leaving.
    async with websockets.connect(args.url, compression=None, max_size=None,
                                  ping_interval=None, close_timeout=0.1) as ws:
        received = 0
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    # Each message is one complete zstd frame. Its header carries no content
                    # size, so decompress it as a stream rather than with decompress().
                    message = decompressor.decompressobj().decompress(message).decode("utf-8")
                event = json.loads(message)  # a dict: event["did"], event["kind"], event.get("commit")
                print(message, flush=True)
                received += 1
                if received == args.count:
                    return 0
        except websockets.ConnectionClosed:
            pass
    print("connection closed by the daemon", file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except KeyboardInterrupt:
        sys.exit(0)

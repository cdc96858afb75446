#!/usr/bin/env python3
"""subscribe.py -- subscribe to tarnwheel-server with compression and print each event as
one JSON line. Needs the Debian packages python3-websockets and python3-zstandard (run it
with /usr/bin/python3 if another python3 comes first on your PATH).

usage: subscribe.py [URL] [--dictionary PATH] [--count N]
  URL defaults to ws://127.0.0.1:9001/subscribe?compress=true
  PATH defaults to $TARNWHEEL_DICTIONARY, else server/data/tarnwheel.dict of the repository
  this file is in, else the installed /usr/share/tarnwheel-server/tarnwheel.dict
"""
import argparse
import asyncio
import json
import os
import sys

import websockets
import zstandard


def default_dictionary() -> str:
    if os.environ.get("TARNWHEEL_DICTIONARY"):
        return os.environ["TARNWHEEL_DICTIONARY"]
    here = os.path.dirname(os.path.abspath(__file__))
    in_repository = os.path.join(here, "..", "..", "..", "server", "data", "tarnwheel.dict")
    if os.path.exists(in_repository):
        return os.path.normpath(in_repository)
    return "/usr/share/tarnwheel-server/tarnwheel.dict"


async def main() -> int:
    parser = argparse.ArgumentParser(description="Print tarnwheel-server events as JSON lines.")
    parser.add_argument("url", nargs="?", default="ws://127.0.0.1:9001/subscribe?compress=true")
    parser.add_argument("--dictionary", default=default_dictionary(),
                        help="the daemon's zstd dictionary (default: %(default)s)")
    parser.add_argument("--count", type=int, default=0, help="stop after N events (default: never)")
    args = parser.parse_args()

    try:
        with open(args.dictionary, "rb") as f:
            dictionary = zstandard.ZstdCompressionDict(f.read())
    except OSError as e:
        print(f"cannot read the dictionary {args.dictionary}: {e.strerror} "
              "(give --dictionary PATH or set TARNWHEEL_DICTIONARY)", file=sys.stderr)
        return 1
    decompressor = zstandard.ZstdDecompressor(dict_data=dictionary)

    # The daemon never reads from its subscribers, so it answers neither pings nor a
    # closing handshake: websockets pings every 20 s by default and would give up on the
    # connection after the first unanswered one, so no pings, and do not wait long for the
    # closing handshake when leaving.
    try:
        ws = await websockets.connect(args.url, compression=None, max_size=None,
                                      ping_interval=None, close_timeout=0.1)
    except (OSError, websockets.InvalidHandshake) as e:
        print(f"cannot subscribe to {args.url}: {e}", file=sys.stderr)
        return 1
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
    finally:
        await ws.close()
    print("connection closed by the daemon", file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except KeyboardInterrupt:
        sys.exit(0)

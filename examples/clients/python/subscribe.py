#!/usr/bin/env python3
"""subscribe.py -- subscribe to tarnwheel-server with compression and print each event as
one JSON line. Needs the Debian packages python3-websockets and python3-zstandard (run it
with /usr/bin/python3 if another python3 comes first on your PATH).

usage: subscribe.py [URL] [--dictionary PATH] [--count N]
  URL defaults to ws://127.0.0.1:9001/subscribe?compress=true
  PATH defaults to $TARNWHEEL_DICTIONARY; without either, the dictionary is fetched from
  the daemon (http://HOST:PORT/dictionary, served with serve_dictionary = true)
"""
import argparse
import asyncio
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

import websockets
import zstandard


def dictionary_url(url: str) -> str:
    """The daemon's dictionary beside its subscriber URL: ws://h:p/subscribe?... gives
    http://h:p/dictionary (https for wss)."""
    parts = urllib.parse.urlsplit(url)
    scheme = {"ws": "http", "wss": "https"}.get(parts.scheme, parts.scheme)
    path = parts.path[:-len("/subscribe")] if parts.path.endswith("/subscribe") else ""
    return urllib.parse.urlunsplit((scheme, parts.netloc, path + "/dictionary", "", ""))


def load_dictionary(path: str, url: str) -> bytes:
    """The dictionary's bytes from the file given, else from the daemon; raises
    OSError with a one-line reason."""
    if path:
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError as e:
            raise OSError(f"cannot read the dictionary {path}: {e.strerror}") from None
    address = dictionary_url(url)
    try:
        with urllib.request.urlopen(address, timeout=30) as response:
            return response.read()
    except urllib.error.HTTPError as e:
        reason = f"{e.code} {e.reason}"
    except (OSError, ValueError) as e:
        reason = str(getattr(e, "reason", e))
    raise OSError(f"cannot fetch the dictionary from {address}: {reason}")


async def main() -> int:
    parser = argparse.ArgumentParser(description="Print tarnwheel-server events as JSON lines.")
    parser.add_argument("url", nargs="?", default="ws://127.0.0.1:9001/subscribe?compress=true")
    parser.add_argument("--dictionary", default=os.environ.get("TARNWHEEL_DICTIONARY", ""),
                        help="the daemon's zstd dictionary (default: $TARNWHEEL_DICTIONARY, "
                             "else fetched from the daemon)")
    parser.add_argument("--count", type=int, default=0, help="stop after N events (default: never)")
    args = parser.parse_args()

    try:
        dictionary = zstandard.ZstdCompressionDict(load_dictionary(args.dictionary, args.url))
    except OSError as e:
        print(f"{e} (give --dictionary PATH or set TARNWHEEL_DICTIONARY)", file=sys.stderr)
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

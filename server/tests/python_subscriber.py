#!/usr/bin/env python3
"""python_subscriber.py -- a subscriber as a third party would write it: Python websockets
and zstandard with the dictionary file. Prints each decompressed message on its own line
and exits after COUNT messages whose time_us is not negative (negative ones are probes).

usage: python_subscriber.py PORT DICTIONARY_FILE COUNT
"""
import asyncio
import json
import sys

import websockets
import zstandard


async def main(port: int, dict_path: str, count: int) -> int:
    with open(dict_path, "rb") as f:
        dictionary = zstandard.ZstdCompressionDict(f.read())
    decompressor = zstandard.ZstdDecompressor(dict_data=dictionary)
    url = f"ws://127.0.0.1:{port}/subscribe?compress=true"
    # The server never reads, so it never answers our Close: do not wait long for it.
    # No pings: the daemon answers none, and websockets would close the connection.
    async with websockets.connect(url, compression=None, max_size=None, ping_interval=None,
                                  close_timeout=0.5) as ws:
        seen = 0
        while seen < count:
            message = await asyncio.wait_for(ws.recv(), timeout=30)
            if not isinstance(message, bytes):
                print("text message on a compressed subscription", file=sys.stderr)
                return 1
            # Frames carry no content size, so read them as a stream.
            text = decompressor.decompressobj().decompress(message).decode("utf-8")
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
            if json.loads(text)["time_us"] >= 0:
                seen += 1
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]))))

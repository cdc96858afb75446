"""wsframes.py -- reading the daemon's WebSocket messages in the Python test harnesses.

Imported by path (the scripts put tests/support on sys.path), beside ports.py."""
import os
import struct

DICTIONARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "data", "tarnwheel.dict")
_decompressor = None


async def ws_read(reader):
    """One server message from an asyncio stream: (opcode, payload). Server frames are never
    masked, and the daemon sends each message as one frame."""
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", await reader.readexactly(8))[0]
    return b0 & 0x0F, await reader.readexactly(n)


def decompress(frame: bytes) -> bytes:
    """The JSON text of a binary message: a zstd frame made with the built-in dictionary."""
    global _decompressor
    if _decompressor is None:
        import zstandard
        with open(DICTIONARY, "rb") as f:
            _decompressor = zstandard.ZstdDecompressor(dict_data=zstandard.ZstdCompressionDict(f.read()))
    return _decompressor.decompressobj().decompress(frame)

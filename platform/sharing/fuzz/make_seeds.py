#!/usr/bin/env python3
"""Writes the generated seeds of the sharing fuzzers beside this script:
shared-surface objects and message-port packets."""
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(data)


def code(text):
    return struct.unpack(">I", text.encode())[0]


# ---- surfaces: header (host order, little-endian here), then the pixels.
HEADER = "<8I2Q2I"  # magic version headerSize id width height bytesPerRow pixelFormat offset size sequence reserved
HEADER_SIZE = struct.calcsize(HEADER)


def surface(width, height, bytes_per_row, offset=64, sequence=4, size=None, fmt="BGRA", pixels=None):
    payload = bytes_per_row * height if size is None else size
    head = struct.pack(HEADER, code("ShSf"), 1, HEADER_SIZE, 0, width, height, bytes_per_row, code(fmt),
                       offset, payload, sequence, 0)
    body = head + bytes(offset - len(head))
    body += pixels if pixels is not None else bytes((i * 7) & 0xff for i in range(bytes_per_row * height))
    return body


write("surface-corpus", "two-by-two", surface(2, 2, 64))
write("surface-corpus", "odd-row-stride", surface(3, 5, 12))
write("surface-corpus", "writing", surface(4, 1, 16, sequence=7))
write("surface-corpus", "truncated-pixels", surface(8, 8, 32)[:64 + 100])
write("surface-corpus", "offset-past-end", surface(1, 1, 4, offset=4096, pixels=b""))
write("surface-corpus", "header-only", surface(1, 1, 4)[:HEADER_SIZE])

# ---- message-port packets: header (magic "MPT1", type; host order), then
# the payload as a binary property list.
MAGIC = 0x4D505431


def packet(msg_type, payload=None, magic=MAGIC):
    head = struct.pack("<2I", magic, msg_type)
    return head if payload is None else head + plistlib.dumps(payload, fmt=plistlib.FMT_BINARY)


for folder in ("message-port-corpus", "client-corpus"):
    write(folder, "no-payload", packet(1))
    write(folder, "server-name", packet(0, "SampleServer"))
    write(folder, "surface-id", packet(2, 123456))
    write(folder, "surface-id-too-large", packet(2, 2**32))
    write(folder, "retire", packet(3))
    write(folder, "unknown-type", packet(77, {"k": [1, 2.5, b"\x00"]}))
    write(folder, "bad-magic", packet(0, "x", magic=0x12345678))
    write(folder, "bad-payload", struct.pack("<2I", MAGIC, 0) + b"bplist00\xff")
write("message-port-corpus", "client-identity", packet(0, "sharing.client.0a1b"))

#!/usr/bin/env python3
"""Writes the property fuzzer's seeds beside this script: runs of property
calls as a host makes them. One call is: operation (0 has, 1 settable,
2 size, 3 get, 4 set), object (0 plug-in, 1 device, 2 stream, 3 an id that
follows), selector index (or >= 68 and a code that follows), scope index
(0 global, 1 input, 2 output, 3 wildcard), element (0 main), qualifier
length and bytes, data size (two bytes: high << 4 | low % 16), and for a set
the data bytes."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

SEL = {"lnam": 0, "lmak": 1, "lisa": 2, "lisr": 3, "name": 7, "uid ": 9, "aliv": 12, "oink": 15, "pmnh": 16,
       "stm#": 17, "dirn": 24, "pft ": 28, "pfta": 29, "nfr#": 30, "nfrt": 31, "pmcl": 32, "****": 33}
PLUGIN, DEVICE, STREAM = 0, 1, 2
GLOBAL, INPUT, OUTPUT, WILD = 0, 1, 2, 3


def call(op, obj, sel, scope=GLOBAL, size=0, data=b"", qualifier=b""):
    out = bytes([op, obj, SEL[sel], scope, 0, len(qualifier)]) + qualifier + bytes([size >> 4, size & 15])
    if op == 4:
        out += data.ljust(size, b"\0")
    return out


def fourcc(text):
    return struct.unpack(">I", text.encode())[0]


def address(sel, scope="glob", element=0):
    return struct.pack("=III", fourcc(sel), fourcc(scope), element)


SEEDS = {
    "names": call(2, PLUGIN, "lnam") + call(3, PLUGIN, "lnam", size=64) + call(3, DEVICE, "name", size=8) +
             call(3, DEVICE, "uid ", size=128),
    "streams": call(0, DEVICE, "stm#", INPUT) + call(2, DEVICE, "stm#", INPUT) + call(3, DEVICE, "stm#", INPUT, 4) +
               call(3, DEVICE, "stm#", OUTPUT, 4) + call(3, DEVICE, "stm#", WILD, 16),
    "formats": call(2, STREAM, "pfta", INPUT) + call(3, STREAM, "pfta", INPUT, 24) + call(3, STREAM, "pft ", INPUT, 12) +
               call(4, STREAM, "pft ", INPUT, 12, struct.pack("=III", fourcc("2vuy"), 640, 480)),
    "rates": call(3, STREAM, "nfr#", INPUT, 32) + call(4, STREAM, "nfrt", INPUT, 8, struct.pack("=d", 15.0)) +
             call(3, STREAM, "nfrt", INPUT, 8) + call(4, STREAM, "nfrt", INPUT, 3, b"\x01\x02\x03"),
    "hog": call(1, DEVICE, "oink") + call(4, DEVICE, "oink", size=4, data=struct.pack("=i", os.getpid())) +
           call(3, DEVICE, "oink", size=4) + call(4, DEVICE, "oink", size=4, data=struct.pack("=i", -1)),
    "listeners": call(4, DEVICE, "lisa", size=12, data=address("nfrt", "inpt")) +
                 call(4, DEVICE, "lisr", size=12, data=address("nfrt", "inpt")) +
                 call(4, STREAM, "lisa", size=5, data=b"\x01\x02\x03\x04\x05"),
    "wildcards": call(0, STREAM, "****", WILD) + call(2, STREAM, "****", WILD) + call(3, DEVICE, "aliv", WILD, 4),
    "qualified": call(2, STREAM, "pfta", INPUT, qualifier=struct.pack("=I", fourcc("2vuy"))) +
                 call(3, STREAM, "pfta", INPUT, 12, qualifier=b"\x01"),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)

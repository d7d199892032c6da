#!/usr/bin/env python3
"""Writes the seed corpus of the USB descriptor walks: a webcam's descriptors
as its sysfs "descriptors" file holds them, and broken variants of it. Run
from anywhere; the files land in corpus/ beside this script."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def d(*fields):
    # One descriptor: bLength first.
    return bytes([len(fields) + 1, *fields])


DEVICE = d(0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x6D, 0x04, 0x2D, 0x08,
           0x10, 0x00, 0x00, 0x02, 0x01, 0x01)
CONFIG = d(0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0xFA)  # total length filled in
ASSOCIATION = d(0x0B, 0x00, 0x02, 0x0E, 0x03, 0x00, 0x02)
VC_INTERFACE = d(0x04, 0x00, 0x00, 0x01, 0x0E, 0x01, 0x00, 0x00)
VC_HEADER = d(0x24, 0x01, 0x00, 0x01, 0x4D, 0x00, 0x00, 0x6C, 0xDC, 0x02, 0x01, 0x01)
INPUT_TERMINAL = d(0x24, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x03, 0x0E, 0x00, 0x00)
PROCESSING_UNIT = d(0x24, 0x05, 0x03, 0x01, 0x00, 0x00, 0x02, 0x7F, 0x17, 0x00)
EXTENSION_UNIT = d(0x24, 0x06, 0x04, *range(16), 0x08, 0x01, 0x03, 0x02, 0xFF, 0x00, 0x00)
OUTPUT_TERMINAL = d(0x24, 0x03, 0x05, 0x01, 0x01, 0x00, 0x04, 0x00)
INTERRUPT_ENDPOINT = d(0x05, 0x83, 0x03, 0x10, 0x00, 0x08)
CS_ENDPOINT = d(0x25, 0x03, 0x10, 0x00)
VS_INTERFACE = d(0x04, 0x01, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00)
VS_INPUT_HEADER = d(0x24, 0x01, 0x01, 0x4D, 0x00, 0x81, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00)


def webcam(*control):
    body = ASSOCIATION + VC_INTERFACE + b"".join(control) + INTERRUPT_ENDPOINT + CS_ENDPOINT + \
        VS_INTERFACE + VS_INPUT_HEADER
    config = bytearray(CONFIG)
    total = len(config) + len(body)
    config[2:4] = total.to_bytes(2, "little")
    return DEVICE + bytes(config) + body


FULL = (VC_HEADER, INPUT_TERMINAL, PROCESSING_UNIT, EXTENSION_UNIT, OUTPUT_TERMINAL)
SEEDS = {
    "webcam": webcam(*FULL),
    "no-processing-unit": webcam(VC_HEADER, INPUT_TERMINAL, OUTPUT_TERMINAL),
    # Units before the terminal, and a second of each that must not win.
    "units-reordered": webcam(VC_HEADER, PROCESSING_UNIT, INPUT_TERMINAL,
                              d(0x24, 0x05, 0x07, 0x01, 0x00, 0x00, 0x02, 0x7F, 0x17, 0x00),
                              d(0x24, 0x02, 0x08, 0x01, 0x02, 0x00, 0x00, 0x00)),
    # bLength 2, 1 and 0 in the middle of the class-specific descriptors.
    "length-two": webcam(VC_HEADER, bytes([2, 0x24]), PROCESSING_UNIT),
    "length-one": webcam(VC_HEADER, bytes([1]), INPUT_TERMINAL),
    "length-zero": webcam(VC_HEADER, bytes([0, 0x24, 0x05, 0x03]), PROCESSING_UNIT),
    # A three-byte terminal: a subtype but no identifier.
    "three-byte-terminal": webcam(VC_HEADER, bytes([3, 0x24, 0x02]), PROCESSING_UNIT),
    # The last descriptor claims more bytes than are left.
    "overrun": webcam(*FULL)[:-4],
    "truncated-interface": DEVICE + CONFIG + VC_INTERFACE[:7],
    # The class-specific descriptors alone, as a walk of one interface's gets them.
    "control-only": b"".join(FULL),
}


def main():
    folder = os.path.join(HERE, "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

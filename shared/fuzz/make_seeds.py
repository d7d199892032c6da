#!/usr/bin/env python3
"""Writes the generated seeds of the port-transport fuzzer beside this
script: port-message calls."""
import os
import plistlib
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(data)


# ---- port messages: an 8-byte big-endian message type as sent (signed),
# then the payload data as it travels.
for name, msg_type, payload in (("add-info-client", 0, "sharing.client.0a1b"),
                                ("remove-frame-client", 3, "sharing.client.0a1b"),
                                ("surface-id", 2, 77),
                                ("negative-type", -1, "x"),
                                ("type-too-large", 2**32, "x")):
    write("port-message-corpus", name, struct.pack(">q", msg_type) + plistlib.dumps(payload, fmt=plistlib.FMT_BINARY))
write("port-message-corpus", "no-payload", struct.pack(">q", 1))
write("port-message-corpus", "not-a-list", struct.pack(">q", 0) + b"not a property list")

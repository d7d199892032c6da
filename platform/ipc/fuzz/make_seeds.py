#!/usr/bin/env python3
"""Writes the generated seeds: the wire frames at the size cap and the
socket-table inputs. Run from anywhere; the files land beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CAP = 1024 * 1024


def write(folder, name, data):
    os.makedirs(os.path.join(HERE, folder), exist_ok=True)
    with open(os.path.join(HERE, folder, name), "wb") as f:
        f.write(data)


def request_with_data(payload_size):
    # A one-way request "received:type:" with a data argument and an
    # integer, its data grown until the payload is payload_size bytes.
    head = bytes.fromhex("01000000000000000500000000000000"
                         "01000000000e")
    head += b"received:type:"
    head += bytes.fromhex("00000002")
    tail = bytes.fromhex("030000000000000002")
    fixed = len(head) + 1 + 4 + len(tail)
    blob = bytes(range(256)) * ((payload_size - fixed) // 256 + 1)
    blob = blob[:payload_size - fixed]
    return head + b"\x06" + struct.pack(">I", len(blob)) + blob + tail


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


write("corpus", "frame-at-cap", frame(request_with_data(CAP)))
write("corpus", "frame-over-cap", frame(request_with_data(CAP + 1))[:CAP + 8])


def v4(ip, port):
    return bytes([0]) + bytes(int(p) for p in ip.split(".")) + bytes(12) + struct.pack(">H", port)


def v6(packed16, port):
    return bytes([1]) + packed16 + struct.pack(">H", port)


TCP = (
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:C9A6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
    "   1: 0100007F:D431 0100007F:C9A6 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0\n"
    "   2: 0100007F:D431 0100007F:C9A6 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
    "   3: 0100007F:C9A6 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n")
TCP6 = (
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:C9A6 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 4 1 0\n"
    "   1: 00000000000000000000000001000000:D433 00000000000000000000000001000000:C9A6 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 5 1 0\n")
LOOPBACK6 = bytes(15) + b"\x01"

write("tcp-owner-corpus", "v4-established", v4("127.0.0.1", 54321) + v4("127.0.0.1", 51622) + TCP.encode())
write("tcp-owner-corpus", "v4-listener-end", v4("127.0.0.1", 51622) + v4("127.0.0.1", 54321) + TCP.encode())
write("tcp-owner-corpus", "v4-mapped", v4("127.0.0.1", 54322) + v4("127.0.0.1", 51622) + TCP6.encode())
write("tcp-owner-corpus", "v6-loopback", v6(LOOPBACK6, 54323) + v6(LOOPBACK6, 51622) + TCP6.encode())
write("tcp-owner-corpus", "no-match", v4("127.0.0.2", 1) + v4("127.0.0.1", 2) + TCP.encode())

#!/usr/bin/env python3
"""A stand-in for the chat client's IPC socket: records every frame it gets.

Each frame is one line of OUT: "<connection> <hex of the whole frame>". The
frames the launcher should send, built here with struct and json from the
same facts, go to OUT.expected as "handshake <hex>" and "activity <hex>".
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time


def frame(op, obj):
    p = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack("<II", op, len(p)) + p


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("socket")
    ap.add_argument("out")
    ap.add_argument("--client-id", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--start", type=int, required=True)
    ap.add_argument("--close-after", type=int, default=0, help="close the first connection after N frames")
    ap.add_argument("--no-read", action="store_true", help="accept and never read")
    ap.add_argument("--reply", action="store_true", help="answer every frame, as the client does")
    ap.add_argument("--flood", action="store_true", help="write to the launcher as fast as it reads, for ever")
    ap.add_argument("--lifetime", type=float, default=60.0)
    a = ap.parse_args()

    activity = {"cmd": "SET_ACTIVITY",
                "args": {"pid": a.pid, "activity": {"details": "Playing the campaign",
                                                    "state": "Brasswind: Harrowmere",
                                                    "timestamps": {"start": a.start}}},
                "nonce": f"{a.start}-{a.pid}"}
    with open(a.out + ".expected", "w") as f:
        f.write("handshake " + frame(0, {"v": 1, "client_id": a.client_id}).hex() + "\n")
        f.write("activity " + frame(1, activity).hex() + "\n")

    if os.path.exists(a.socket):
        os.unlink(a.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(a.socket)
    server.listen(4)
    server.settimeout(0.2)
    print("ready", flush=True)
    deadline = time.monotonic() + a.lifetime
    out = open(a.out, "a")
    held = []
    connection = 0
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        if a.no_read:
            held.append(conn)
            continue
        conn.settimeout(0.2)
        if a.flood:
            def flood(conn=conn):
                block = b"f" * (1 << 20)
                try:
                    while time.monotonic() < deadline:
                        conn.sendall(block)
                except OSError:
                    pass
            threading.Thread(target=flood, daemon=True).start()
        count = 0
        while time.monotonic() < deadline:
            try:
                head = read_exact(conn, 8)
                if head is None:
                    break
                _, length = struct.unpack("<II", head)
                body = read_exact(conn, length)
                if body is None:
                    break
            except socket.timeout:
                continue
            out.write(f"{connection} {(head + body).hex()}\n")
            out.flush()
            count += 1
            if a.reply:
                conn.sendall(frame(1, {"cmd": "SET_ACTIVITY", "evt": None, "data": {"padding": "x" * 2000}}))
            if a.close_after and connection == 0 and count == a.close_after:
                break
        conn.close()
        connection += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Wakes an S3 guest: connects to QEMU's QMP socket, waits until the guest
has suspended (query-status says "suspended"), records how long that took,
sends system_wakeup and waits for QEMU to end the connection.

usage: qmp_wake.py SOCKET TIMEOUT_SECONDS
Prints "qmp: suspended after S s", "qmp: wakeup sent"; exit status 1 when
the guest never suspends within the time.
"""
import json
import socket
import sys
import time


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rwb")
        self.read()  # greeting
        self.command("qmp_capabilities")

    def read(self):
        line = self.file.readline()
        if not line:
            raise EOFError("QMP connection closed")
        return json.loads(line)

    def command(self, name):
        self.file.write(json.dumps({"execute": name}).encode() + b"\n")
        self.file.flush()
        while True:
            reply = self.read()
            if "return" in reply or "error" in reply:
                return reply


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, timeout = sys.argv[1], float(sys.argv[2])
    start = time.monotonic()
    deadline = start + timeout
    qmp = Qmp(path, deadline)
    while True:
        status = qmp.command("query-status").get("return", {}).get("status")
        if status == "suspended":
            break
        if time.monotonic() > deadline:
            print(f"qmp: guest not suspended after {timeout:.0f} s (status {status})")
            return 1
        time.sleep(0.2)
    print(f"qmp: suspended after {time.monotonic() - start:.1f} s")
    qmp.command("system_wakeup")
    print("qmp: wakeup sent")
    try:
        while True:
            qmp.read()
    except (EOFError, OSError):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

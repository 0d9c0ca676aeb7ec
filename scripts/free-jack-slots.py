#!/usr/bin/python3
"""Frees the slots of this machine's JACK registry that servers of this user
left when they died without stopping in order (killed, or ended with the
session that ran them). The registry has eight slots for every user of the
machine together, and a slot is taken back only when a server of the same
name starts: each such server is started once under its name and stopped in
order. Servers that run are left alone."""
import os
import signal
import struct
import subprocess
import time

REGISTRY = "/dev/shm/jack-shm-registry"
SLOTS, SLOT_BYTES, FIRST_SLOT, NAME_BYTES = 8, 264, 24, 257


def dead_names():
    try:
        data = open(REGISTRY, "rb").read()
    except OSError:
        return []
    prefix = f"jack-{os.getuid()}:"
    names = []
    for i in range(SLOTS):
        at = FIRST_SLOT + i * SLOT_BYTES
        if at + SLOT_BYTES > len(data):
            break
        pid = struct.unpack_from("<i", data, at)[0]
        name = data[at + 4:at + 4 + NAME_BYTES].split(b"\0")[0].decode("utf-8", "replace")
        if pid <= 0 or not name.startswith(prefix) or os.path.exists(f"/proc/{pid}"):
            continue
        names.append(name[len(prefix):].rstrip(":"))
    return names


for name in dead_names():
    server = subprocess.Popen(["jackd", "-n", name, "-d", "dummy"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
    print(f"test: freed the JACK registry slot of `{name}`")

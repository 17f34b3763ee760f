#!/usr/bin/env python3
"""Resident memory of idle keep-alive connections.

    bench/idle_memory.py [--connections N] [--server PATH] [--layout FILE]

Starts the server (inside a private network namespace, re-entered through `unshare -rn`), answers
one request, notes the server's resident set, then opens N connections that each send one request
and read the whole response, and notes the resident set again. Prints the bytes per connection,
the server's memory mappings, and how many connections were still open at the end.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import pylib  # noqa: E402

REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
INNER_MARK = "TODO_IDLE_MEMORY_INNER"


def rss(pid):
    return (pylib.rss_kib(pid) or 0) * 1024


def maps(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for _ in f)


def inner(a):
    work = tempfile.mkdtemp()
    shutil.copy(a.layout, os.path.join(work, "layout.html"))
    srv = subprocess.Popen([a.server], cwd=work, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                first = socket.create_connection(("127.0.0.1", 8000))
                break
            except OSError:
                time.sleep(0.05)
        first.sendall(REQUEST)
        pylib.read_response(first)
        time.sleep(0.3)
        before, maps_before = rss(srv.pid), maps(srv.pid)
        held = []
        for _ in range(a.connections):
            s = socket.create_connection(("127.0.0.1", 8000))
            s.sendall(REQUEST)
            pylib.read_response(s)
            held.append(s)
        time.sleep(1.0)
        after, maps_after = rss(srv.pid), maps(srv.pid)
        open_now = 0
        for s in held:
            s.setblocking(False)
            try:
                open_now += s.recv(1) != b""
            except BlockingIOError:
                open_now += 1
        print(f"connections {a.connections}: RSS {before / 1048576:.1f} MiB -> {after / 1048576:.1f} MiB, "
              f"{(after - before) / a.connections:.0f} bytes per connection; "
              f"mappings {maps_before} -> {maps_after}; still open {open_now}")
    finally:
        srv.kill()
        srv.wait()
        shutil.rmtree(work)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--server", default=os.path.join(REPO, "build/release/app/todo-server"))
    p.add_argument("--layout", default=os.path.join(REPO, "bench/layouts/example.html"))
    a = p.parse_args()
    # The limit rises before the user namespace: inside it, the hard limit can no longer rise.
    pylib.raise_nofile()
    pylib.enter_private_network(INNER_MARK)
    inner(a)


if __name__ == "__main__":
    main()

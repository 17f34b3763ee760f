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
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def maps(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sum(1 for _ in f)


def read_response(s):
    """Reads one response framed by Content-Length or chunked coding."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the head ended")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    fields = head.lower().split(b"\r\n")
    length = next((int(f.split(b":")[1]) for f in fields if f.startswith(b"content-length:")), None)
    while (len(body) < length) if length is not None else not body.endswith(b"0\r\n\r\n"):
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed before the body ended")
        body += chunk


def inner(a):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.connections + 1000
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(want, hard)), hard))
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
        read_response(first)
        time.sleep(0.3)
        before, maps_before = rss(srv.pid), maps(srv.pid)
        held = []
        for _ in range(a.connections):
            s = socket.create_connection(("127.0.0.1", 8000))
            s.sendall(REQUEST)
            read_response(s)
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
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.inner:
        inner(a)
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    args = [sys.executable, os.path.abspath(__file__), "--inner", "--connections", str(a.connections),
            "--server", os.path.abspath(a.server), "--layout", os.path.abspath(a.layout)]
    sys.exit(subprocess.run(["unshare", "-rn"] + args).returncode)


if __name__ == "__main__":
    main()

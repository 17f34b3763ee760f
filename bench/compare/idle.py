"""The idle-connection phase: a helper process on the client CPUs opens many keep-alive
connections, each sends one request and reads its response, then they stay open while the
server's resident memory is noted."""

import errno
import json
import select
import selectors
import socket
import subprocess
import sys
import time

import pylib
from compare.config import PACKAGE_DIR, REQUEST_PATH, Failure
from compare.peers import fetch, start_server
from compare.processes import child_setup, cpu_list, rss_bytes, stop_server


def idle_helper(port, count, path):
    """Open `count` connections, send one request on each and read its response, report, hold
    them idle until a line arrives on stdin, then report how many are still open."""
    pylib.raise_nofile()
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    idle, failed, opened, in_flight = [], 0, 0, 0
    deadline = time.monotonic() + 120
    while len(idle) + failed < count and time.monotonic() < deadline:
        while opened < count and in_flight < 256:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            opened += 1
            if err not in (0, errno.EINPROGRESS):
                s.close()
                failed += 1
                continue
            sel.register(s, selectors.EVENT_WRITE, bytearray())
            in_flight += 1
        for key, events in sel.select(timeout=1.0):
            s, buf = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        raise OSError("connect failed")
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ, buf)
                    continue
                data = s.recv(65536)
                if not data:
                    raise OSError("closed")
                buf += data
                if pylib.parse_response(buf) is None:
                    continue
                sel.unregister(s)
                idle.append(s)
            except OSError:
                sel.unregister(s)
                s.close()
                failed += 1
            in_flight -= 1
    print(json.dumps({"open": len(idle), "failed": count - len(idle)}), flush=True)
    sys.stdin.readline()
    alive = 0
    for s in idle:
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                alive += 1  # unexpected bytes, but open
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    print(json.dumps({"alive": alive}), flush=True)
    for s in idle:
        s.close()


def read_line(pipe, timeout):
    ready, _, _ = select.select([pipe], [], [], timeout)
    if not ready:
        raise Failure("the idle-connection helper did not answer in time")
    line = pipe.readline()
    if not line:
        raise Failure("the idle-connection helper ended early")
    return json.loads(line)


def measure_idle(run, name, layout_dir, work, count):
    """Restarts the server `name` and holds `count` idle connections to it: its resident memory
    before and after, how many opened, and how many it still held open when they were let go."""
    proc, port = start_server(run, name, layout_dir, work, run.server_cpus)
    try:
        fetch(port)  # the first request does one-time work (our server's first render)
        time.sleep(0.5)
        before = rss_bytes(proc.pid)
        helper = subprocess.Popen(
            ["taskset", "-c", cpu_list(run.client_cpus), sys.executable, PACKAGE_DIR,
             "--idle-helper", str(port), str(count), REQUEST_PATH],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=child_setup(run.args.nice))
        try:
            opened = read_line(helper.stdout, 150)
            time.sleep(1.0)
            after = rss_bytes(proc.pid)
            if not proc.alive():
                raise Failure(f"{name} died holding idle connections:\n{proc.log_tail()}")
            helper.stdin.write("done\n")
            helper.stdin.flush()
            alive = read_line(helper.stdout, 60)["alive"]
            helper.wait(timeout=30)
        finally:
            if helper.poll() is None:
                helper.kill()
                helper.wait()
        return {"before": before, "after": after, "open": opened["open"], "failed": opened["failed"],
                "alive": alive, "per_conn": (after - before) / opened["open"] if opened["open"] else float("nan")}
    finally:
        stop_server(run, proc)

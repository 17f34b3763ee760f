"""Shared pieces of the black-box tests: a private network namespace per test file, servers
started in temporary folders, and raw sockets for exact bytes."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import pylib  # noqa: E402

PORT = 8000
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def enter_namespace():
    """Re-executes the calling script under `unshare -rn` (once) and brings loopback up, so the
    script has port 8000 to itself."""
    pylib.enter_private_network("TODO_E2E_NAMESPACE")


def server_binary():
    path = os.environ.get("TODO_SERVER")
    if not path:
        raise unittest.SkipTest("TODO_SERVER is not set")
    return path


def normalize(data: bytes) -> bytes:
    """Replaces every Date field value by D."""
    return DATE.sub(b"Date: D\r\n", data)


class Server:
    """A server process started in a fresh folder holding `layout` (bytes) as layout.html, or
    whatever `prepare(folder)` puts there."""

    def __init__(self, layout=b"", prepare=None, preexec_fn=None, args=(), wait=True, wrap=()):
        self.folder = tempfile.mkdtemp(prefix="todo-e2e-")
        if prepare:
            prepare(self.folder)
        elif layout is not None:
            with open(os.path.join(self.folder, "layout.html"), "wb") as f:
                f.write(layout)
        self.proc = subprocess.Popen(list(wrap) + [server_binary(), *args], cwd=self.folder,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        if wait:
            self.wait_listening()

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("server exited: %r" % (self.proc.stderr.read(),))
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("server did not listen")

    def finish(self, timeout=10.0):
        """Waits for the process to end on its own; returns (status, stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        shutil.rmtree(self.folder, ignore_errors=True)
        return self.proc.returncode, out, err

    def stop(self):
        """Ends the process; returns its standard error so far."""
        self.proc.kill()
        out, err = self.proc.communicate(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)
        return err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


def connect(family=socket.AF_INET, timeout=10.0):
    host = "127.0.0.1" if family == socket.AF_INET else "::1"
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((host, PORT))
    return s


def exchange(data: bytes, family=socket.AF_INET, half_close=True) -> bytes:
    """Sends `data`, optionally shuts down the sending side, and reads until the server closes."""
    with connect(family) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def read_all(s) -> bytes:
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            return out
        out += chunk
    return out


class Reader(pylib.ResponseReader):
    """Reads whole responses, one at a time, from a connection that may stay open."""

    def __init__(self, sock, head_request=False):
        super().__init__(sock)
        self.s = sock

    def response(self, head_request=False):
        """Returns (head bytes, body bytes) of the next response; the body is decoded from
        chunks when chunked."""
        r = super().response(head_request)
        return r.head, r.body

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

PORT = 8000
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def enter_namespace():
    """Re-executes the calling script under `unshare -rn` (once) and brings loopback up, so the
    script has port 8000 to itself."""
    if os.environ.get("TODO_E2E_NAMESPACE") != "1":
        env = dict(os.environ, TODO_E2E_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-rn", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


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


class Reader:
    """Reads whole responses, one at a time, from a connection that may stay open."""

    def __init__(self, sock, head_request=False):
        self.s = sock
        self.buf = b""

    def _fill(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def response(self, head_request=False):
        """Returns (head bytes, body bytes) of the next response; the body is decoded from
        chunks when chunked."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        head += b"\r\n\r\n"
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                fields[k.strip().lower()] = v.strip()
        if head_request:
            return head, b""
        if fields.get(b"transfer-encoding") == b"chunked":
            body = b""
            while True:
                size = int(self._line(), 16)
                if size == 0:
                    self._line()
                    return head, body
                body += self._take(size)
                self._line()
        if b"content-length" in fields:
            return head, self._take(int(fields[b"content-length"]))
        return head, b""

    def closed(self):
        """True when the server has closed the connection (and sent nothing more)."""
        try:
            while True:
                self._fill()
        except EOFError:
            return self.buf == b""
        except (ConnectionResetError, socket.timeout):
            return False

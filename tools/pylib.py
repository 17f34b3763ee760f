"""What the black-box tests, the load scenarios and the benchmark scripts share: the open-file
limit, a process's memory as the kernel reports it, a private network namespace, one HTTP/1.x
response read from a socket, and wrk's printed results.

Python 3 standard library only. Scripts elsewhere in the tree put this folder on sys.path and
`import pylib`.
"""

import os
import re
import resource
import socket
import subprocess
import sys

# ---------------------------------------------------------------------------------------------
# Processes and limits


def raise_nofile(wanted=None):
    """Lifts this process's soft open-file limit to its hard limit and returns the new soft limit.
    With `wanted`, a hard limit below it is first raised to it when the process may (as root,
    outside a user namespace); when it may not, the hard limit is what it gets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if wanted is not None and hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def status_number(pid, field):
    """The number after `field:` in /proc/PID/status (VmRSS in KiB, Threads, ...), or None when the
    status has no such line (a zombie has no VmRSS). Raises OSError when the process is gone."""
    prefix = field + ":"
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(prefix):
                return int(line.split()[1])
    return None


def rss_kib(pid):
    """The resident set of one process in KiB, or None when the kernel reports none."""
    return status_number(pid, "VmRSS")


def loopback_up():
    """Brings the loopback interface of the current network namespace up."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def enter_private_network(mark, argv=None):
    """Re-executes this script (or `argv`, the script and its arguments) under `unshare -rn` once,
    with the environment variable `mark` set to "1" so that the second run knows it is inside, and
    there brings loopback up: the script has the fixed ports to itself."""
    if os.environ.get(mark) != "1":
        env = dict(os.environ, **{mark: "1"})
        os.execvpe("unshare", ["unshare", "-rn", sys.executable] + list(sys.argv if argv is None else argv), env)
    loopback_up()


# ---------------------------------------------------------------------------------------------
# One HTTP/1.x response


class IncompleteResponse(EOFError):
    """The peer closed the connection before the response it had begun was complete."""


class Response:
    """One response: `status` (int), `version` ("HTTP/1.1"), `head` (the bytes up to and including
    the empty line), `fields` (lower-case name -> value, both str; a repeated name keeps its last
    value), `body` (decoded from chunks when chunked), `framing` ("Content-Length", "chunked",
    "none" or "close") and `raw` (the bytes as they came, head and framing included)."""

    def __init__(self, status, version, head, fields, body, framing, raw):
        self.status, self.version, self.head, self.fields = status, version, head, fields
        self.body, self.framing, self.raw = body, framing, raw


NO_BODY_STATUS = (204, 304)


def _head(buf, end):
    head = bytes(buf[:end + 4])
    lines = head[:-4].decode("latin-1").split("\r\n")
    version, _, rest = lines[0].partition(" ")
    status = int(rest.split(" ", 1)[0])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return head, version, status, fields


def _chunked(buf, pos):
    """(body, end) of a chunked body starting at `pos`, or None while incomplete. Chunk extensions
    are skipped; the trailer section is read up to its empty line."""
    body = bytearray()
    while True:
        eol = buf.find(b"\r\n", pos)
        if eol < 0:
            return None
        size = int(bytes(buf[pos:eol]).split(b";")[0], 16)
        pos = eol + 2
        if size == 0:
            while True:
                eol = buf.find(b"\r\n", pos)
                if eol < 0:
                    return None
                if eol == pos:
                    return bytes(body), eol + 2
                pos = eol + 2
        if len(buf) < pos + size + 2:
            return None
        body += buf[pos:pos + size]
        pos += size + 2


def parse_response(buf, head_request=False, at_eof=False):
    """The response at the start of `buf` as (Response, its length in bytes), or None while it is
    incomplete. A HEAD request's response, a 1xx, 204 or 304 has no body; otherwise chunked coding
    or Content-Length frame it; a response with neither runs until the connection closes, so it is
    complete only `at_eof` (then it takes the rest of `buf`). With `at_eof`, a response that cannot
    be completed raises IncompleteResponse instead of giving None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return _incomplete(buf, at_eof, "the head")
    head, version, status, fields = _head(buf, end)
    pos = end + 4
    if head_request or 100 <= status < 200 or status in NO_BODY_STATUS:
        body, stop, framing = b"", pos, "none"
    elif "chunked" in fields.get("transfer-encoding", "").lower():
        done = _chunked(buf, pos)
        if done is None:
            return _incomplete(buf, at_eof, "the chunked body")
        (body, stop), framing = done, "chunked"
    elif "content-length" in fields:
        stop = pos + int(fields["content-length"])
        if len(buf) < stop:
            return _incomplete(buf, at_eof, "the body")
        body, framing = bytes(buf[pos:stop]), "Content-Length"
    elif at_eof:
        body, stop, framing = bytes(buf[pos:]), len(buf), "close"
    else:
        return None
    return Response(status, version, head, fields, body, framing, bytes(buf[:stop])), stop


def _incomplete(buf, at_eof, part):
    if at_eof:
        raise IncompleteResponse(f"closed before {part} ended ({len(buf)} bytes read)")
    return None


class ResponseReader:
    """Reads whole responses, one after another, from a socket (anything with `recv`) that may stay
    open; bytes past one response are kept for the next."""

    def __init__(self, sock, chunk=65536):
        self.sock, self.chunk = sock, chunk
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(self.chunk)
        self.buf += data
        return bool(data)

    def response(self, head_request=False):
        """The next response. Raises EOFError when the connection closes before a response begins,
        IncompleteResponse when it closes inside one."""
        at_eof = False
        while True:
            if not self.buf and at_eof:
                raise EOFError("connection closed")
            parsed = parse_response(self.buf, head_request, at_eof)
            if parsed:
                response, stop = parsed
                self.buf = self.buf[stop:]
                return response
            at_eof = not self._fill()

    def closed(self):
        """True when the peer has closed the connection and sent nothing more; False when it sent
        more bytes, reset the connection or did not close within the socket's timeout."""
        try:
            while self._fill():
                pass
        except (ConnectionResetError, socket.timeout):
            return False
        return not self.buf


def read_response(sock, head_request=False):
    """One response read from `sock`; bytes after it are dropped."""
    return ResponseReader(sock).response(head_request)


# ---------------------------------------------------------------------------------------------
# wrk's results

TIME_UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
SIZE_UNITS = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}
COUNT_UNITS = {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}


class WrkOutputError(ValueError):
    """wrk's output lacks a figure every run prints."""


def parse_wrk(text):
    """The figures of one `wrk --latency` run: "rps" (requests/s), "p99" (seconds; NaN when the
    latency distribution is missing), "latency_avg" (seconds), "thread_rps" (the average requests/s
    of one thread), "requests", "bytes" (read), "errors" (socket errors of every kind plus non-2xx
    or 3xx responses). Raises WrkOutputError when the rate or the request count is missing."""
    out = {}
    m = re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M)
    if not m:
        raise WrkOutputError("wrk printed no Requests/sec:\n" + text)
    out["rps"] = float(m.group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m|h)\s*$", text, re.M)
    out["p99"] = float(m.group(1)) * TIME_UNITS[m.group(2)] if m else float("nan")
    m = re.search(r"^\s+Latency\s+([\d.]+)(us|ms|s|m|h)\s", text, re.M)
    out["latency_avg"] = float(m.group(1)) * TIME_UNITS[m.group(2)] if m else float("nan")
    m = re.search(r"^\s+Req/Sec\s+([\d.]+)(k|M|G|)\s", text, re.M)
    out["thread_rps"] = float(m.group(1)) * COUNT_UNITS[m.group(2)] if m else float("nan")
    m = re.search(r"^\s+(\d+) requests in ([\d.]+)(us|ms|s|m|h), ([\d.]+)(B|KB|MB|GB|TB) read", text, re.M)
    if not m:
        raise WrkOutputError("wrk printed no request count:\n" + text)
    out["requests"] = int(m.group(1))
    out["bytes"] = float(m.group(4)) * SIZE_UNITS[m.group(5)]
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        errors += int(m.group(1))
    out["errors"] = errors
    return out

"""Accepting under a small open-file limit: the log lines with growing delays, and service
resuming by itself, with the delay back at zero, once descriptors are free again."""

import os
import re
import resource
import socket
import time
import unittest

import harness

LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:8000: accept4: "
                  rb"too many open files; retrying in (\d+m?s)$")
DELAYS = [b"5ms", b"10ms", b"20ms", b"40ms", b"80ms", b"160ms", b"320ms", b"640ms", b"1s"]


class AcceptBackoff(unittest.TestCase):
    def test_backoff_and_recovery(self):
        limit = 2 * (os.cpu_count() or 1) + 24  # the reactors' own descriptors plus a few connections

        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        srv = harness.Server(layout=b"page", preexec_fn=small_limit)
        try:
            os.set_blocking(srv.proc.stderr.fileno(), False)
            held = []
            for _ in range(limit + 10):  # more connections than the server can hold
                held.append(harness.connect())
            time.sleep(1.6)  # 5 + 10 + ... + 640 ms of delays, then a second
            for s in held:
                s.close()
            # Service resumes by itself.
            reply = harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
            first = srv.proc.stderr.read() or b""

            # Exhaust the descriptors again: the delays start over at 5ms.
            held = [harness.connect() for _ in range(limit + 10)]
            time.sleep(0.3)
            for s in held:
                s.close()
            reply = harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
            second = srv.proc.stderr.read() or b""
        finally:
            srv.stop()

        for log, longest in ((first, b"1s"), (second, b"10ms")):
            delays = []
            for line in log.splitlines():
                m = LINE.match(line)
                self.assertIsNotNone(m, line)
                delays.append(m.group(1))
            self.assertTrue(delays, log)
            # Each failure doubles the delay of the one before, from 5ms up to 1s; an accepted
            # connection in between (a descriptor freed) starts again at 5ms.
            for before, after in zip([None] + delays, delays):
                if after != b"5ms":
                    self.assertIn(before, DELAYS, delays)
                    self.assertEqual(DELAYS[min(DELAYS.index(before) + 1, len(DELAYS) - 1)], after, delays)
            self.assertIn(longest, delays)


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()

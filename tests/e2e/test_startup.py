"""Start-up: the layout file's failures, an empty layout, a taken port, ignored arguments, the
reactor threads."""

import os
import shutil
import socket
import time
import unittest

import harness


class StartupFailures(unittest.TestCase):
    def expect_panic(self, prepare, message, wrap=()):
        srv = harness.Server(prepare=prepare, wait=False, wrap=wrap)
        status, out, err = srv.finish()
        self.assertEqual(2, status)
        self.assertEqual(b"", out)
        self.assertTrue(err.startswith(b"panic: " + message + b"\n\n"), err)
        self.assertGreater(len(err), len(b"panic: " + message + b"\n\n"), "a trace follows")
        # Nothing was opened on the network.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", harness.PORT), timeout=1).close()

    def test_missing_file(self):
        self.expect_panic(lambda d: None, b"open layout.html: no such file or directory")

    def test_directory(self):
        self.expect_panic(lambda d: os.mkdir(os.path.join(d, "layout.html")), b"read layout.html: is a directory")

    def test_unreadable_file(self):
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is needed to drop the file-access capabilities")

        def prepare(d):
            path = os.path.join(d, "layout.html")
            with open(path, "wb") as f:
                f.write(b"x")
            os.chmod(path, 0)

        # Root reads anything; without these capabilities the mode bits apply.
        drop = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                "--bounding-set=-dac_override,-dac_read_search", "--"]
        self.expect_panic(prepare, b"open layout.html: permission denied", wrap=drop)


class StartupServing(unittest.TestCase):
    def test_empty_layout_serves_an_empty_page(self):
        with harness.Server(layout=b"", args=("--port", "9", "extra")):
            got = harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                         harness.normalize(got))

    def test_port_taken_exits_silently(self):
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # An earlier test's connection may still be in TIME_WAIT on the port; a listening socket
        # takes the port all the same, and the server's own bind then fails.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", harness.PORT))
        blocker.listen()
        try:
            srv = harness.Server(layout=b"x", wait=False)
            status, out, err = srv.finish()
        finally:
            blocker.close()
        self.assertEqual((0, b"", b""), (status, out, err))


def placement(pid):
    """The CPU sets of the process's threads other than the main one; threads that end meanwhile
    are left out."""
    sets = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        if int(tid) == pid:
            continue
        try:
            sets.append(sorted(os.sched_getaffinity(int(tid))))
        except ProcessLookupError:
            pass
    return sets


class ReactorThreads(unittest.TestCase):
    def test_one_reactor_kept_on_each_usable_cpu(self):
        usable = sorted(os.sched_getaffinity(0))
        for cpus in (usable[:1], usable[:2], usable[-3:]):
            with self.subTest(cpus=cpus), harness.Server(
                    layout=b"x", preexec_fn=lambda cpus=cpus: os.sched_setaffinity(0, cpus)) as srv:
                # Once a request is answered, the reactors are all started.
                harness.exchange(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                pid = srv.proc.pid
                # The first render's analysis thread has been joined, but the kernel may list it a
                # moment longer: look until only the lasting threads are left.
                deadline = time.monotonic() + 10
                while True:
                    placed = sorted(placement(pid))
                    if placed == [[cpu] for cpu in cpus] or time.monotonic() > deadline:
                        break
                    time.sleep(0.01)
                self.assertEqual([[cpu] for cpu in cpus], placed)
                self.assertEqual(set(cpus), os.sched_getaffinity(pid), "the accepting thread is not pinned")


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()

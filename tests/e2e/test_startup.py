"""Start-up: the layout file's failures, an empty layout, a taken port, no permission to listen,
accepting that fails for good, ignored arguments, the reactor threads."""

import ctypes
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



def listening_socket(family, host, v6only=None):
    s = socket.socket(family, socket.SOCK_STREAM)
    if v6only is not None:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)
    # An earlier test's connection may still be in TIME_WAIT on the port; a listening socket
    # takes the port all the same, and the server's own bind then fails.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, harness.PORT))
    s.listen()
    return s


def duplicate_descriptor(pid, fd):
    """A copy of descriptor `fd` of process `pid` in this process."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        sys_pidfd_getfd = 438
        copy = libc.syscall(sys_pidfd_getfd, pidfd, fd, 0)
        if copy < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        return copy
    finally:
        os.close(pidfd)


def listening_descriptor(pid):
    """The number of the process's descriptor that listens on port 8000."""
    with open("/proc/net/tcp6") as f:
        inodes = {line.split()[9] for line in f.readlines()[1:]
                  if line.split()[1].endswith(":%04X" % harness.PORT) and line.split()[3] == "0A"}
    for name in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{name}")
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return int(name)
    raise AssertionError("no listening socket in the server")


class ServingFailures(unittest.TestCase):
    """When the server cannot serve it says why, in one line naming the port, and exits with
    status 1: a supervisor sees a failure, not a clean stop."""

    def expect_failure(self, line, wrap=(), during=None):
        srv = harness.Server(layout=b"x", wait=during is not None, wrap=wrap)
        if during is not None:
            during(srv.proc.pid)
        status, out, err = srv.finish()
        self.assertEqual((1, b"", line + b"\n"), (status, out, err))

    def test_port_held_by_another_socket(self):
        # (who holds the port, socket family, address, IPv6-only option)
        holders = [
            ("IPv4, every address", socket.AF_INET, "0.0.0.0", None),
            ("IPv4 loopback", socket.AF_INET, "127.0.0.1", None),
            ("IPv6, every address, dual-stack", socket.AF_INET6, "::", 0),
            ("IPv6, every address, IPv6 only", socket.AF_INET6, "::", 1),
        ]
        for label, family, host, v6only in holders:
            with self.subTest(label):
                blocker = listening_socket(family, host, v6only)
                try:
                    self.expect_failure(b"listen tcp :8000: bind: address already in use")
                finally:
                    blocker.close()

    def test_no_permission_to_listen_on_the_port(self):
        if not shutil.which("setpriv"):
            self.skipTest("setpriv is needed to drop the capability to bind low ports")
        # In this network namespace ports below 9000 need the capability, which the server lacks.
        knob = "/proc/sys/net/ipv4/ip_unprivileged_port_start"
        with open(knob) as f:
            before = f.read().strip()
        with open(knob, "w") as f:
            f.write("9000")
        try:
            drop = ["setpriv", "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service", "--"]
            self.expect_failure(b"listen tcp :8000: bind: permission denied", wrap=drop)
        finally:
            with open(knob, "w") as f:
                f.write(before)

    def test_accepting_that_fails_for_good(self):
        # Shutting the listening socket down (through a copy of its descriptor) makes every
        # further accept fail with "invalid argument", which is not a temporary failure.
        def shut_down(pid):
            copy = socket.socket(fileno=duplicate_descriptor(pid, listening_descriptor(pid)))
            copy.shutdown(socket.SHUT_RDWR)
            copy.close()

        self.expect_failure(b"accept tcp [::]:8000: accept4: invalid argument", during=shut_down)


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

"""Several instances behind a balancer: three servers, each in a network namespace of its own
joined to the test's namespace by a veth pair, and nginx in front with the README's balancer
configuration. One server is ended in the middle of a bounded load; every response must be the
page, except failures the client can retry for requests in flight at that moment, and the two
servers left must take the load.

Needs TODO_SERVER and nginx. Every namespace lives inside this script's own `unshare -rn`
namespace, which has no link to anything outside.
"""

import http.client
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "layout.html"
BALANCER_PORT = 8080
INSTANCES = 3
CLIENTS = 8
REQUESTS = 3000
END_AFTER = 1000  # responses before one server is ended


def readme_balancer_config():
    """The nginx block of the README's "Scaling out" section."""
    text = README.read_text()
    section = text[text.index("### Scaling out"):]
    return re.search(r"```nginx\n(.*?)```", section, re.S).group(1)


def balancer_config(work, addresses):
    """The README's configuration with the test's upstream addresses, plain HTTP on loopback
    instead of TLS, and a header naming the instance that answered, inside an nginx main
    configuration that runs as one process of the namespace's root user and keeps its files in
    `work`."""
    block = readme_balancer_config()
    servers = re.findall(r"^(\s*server\s+)\S+:8000\b", block, re.M)
    if len(servers) != len(addresses):
        raise AssertionError(f"the README's balancer names {len(servers)} instances, the test runs {len(addresses)}")
    it = iter(addresses)
    block = re.sub(r"^(\s*server\s+)\S+:8000\b", lambda m: f"{m.group(1)}{next(it)}:8000", block, flags=re.M)
    block = re.sub(r"^(\s*)listen\s+443 ssl http2;", rf"\1listen 127.0.0.1:{BALANCER_PORT};", block, flags=re.M)
    block = re.sub(r"^\s*ssl_.*\n", "", block, flags=re.M)
    block = block.replace("location / {\n", "location / {\n        add_header X-Upstream $upstream_addr always;\n", 1)
    if f"listen 127.0.0.1:{BALANCER_PORT};" not in block or "X-Upstream" not in block:
        raise AssertionError("the README's balancer configuration changed shape:\n" + block)
    temp = "\n".join(f"    {kind}_temp_path {work}/{kind};" for kind in
                     ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""user root root;
master_process off;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{
    worker_connections 1024;
}}
http {{
    access_log off;
{temp}
{block}
}}
"""


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


class Instance:
    """A server in a network namespace of its own, reached at 10.80.N.2 over a veth pair from
    10.80.N.1 in the test's namespace. A sleeping process holds the namespace, so the server
    can end while its address stays routable."""

    def __init__(self, n, layout):
        self.address = f"10.80.{n}.2"
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while os.readlink(f"/proc/{self.holder.pid}/ns/net") == own:
            if time.monotonic() > deadline:
                raise AssertionError("the namespace holder did not start")
            time.sleep(0.01)
        pid = str(self.holder.pid)
        ip("link", "add", f"todo{n}", "type", "veth", "peer", "name", "eth0", "netns", pid)
        ip("addr", "add", f"10.80.{n}.1/30", "dev", f"todo{n}")
        ip("link", "set", f"todo{n}", "up")
        inside = ["nsenter", "-t", pid, "-n", "--"]
        for args in (["link", "set", "lo", "up"], ["addr", "add", f"{self.address}/30", "dev", "eth0"],
                     ["link", "set", "eth0", "up"]):
            subprocess.run(inside + ["ip", *args], check=True, capture_output=True, timeout=30)
        self.folder = tempfile.mkdtemp(prefix="todo-scaling-")
        (pathlib.Path(self.folder) / "layout.html").write_bytes(layout)
        # nsenter execs the server, so this process is the server itself.
        self.server = subprocess.Popen(inside + [harness.server_binary()], cwd=self.folder,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(self.address, 8000, self.server)

    def end(self):
        """Ends the server the way a stop does: a termination signal, which ends it at once."""
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(timeout=10)

    def close(self):
        for p in (self.server, self.holder):
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        self.server.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def wait_for(host, port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"process exited with {proc.returncode}")
        try:
            c = http.client.HTTPConnection(host, port, timeout=2)
            c.request("GET", "/")
            c.getresponse().read()
            c.close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError(f"nothing answers at {host}:{port}")


def fetch(conn):
    """One GET / on a kept-alive connection: (status, upstream, body)."""
    conn.request("GET", "/")
    r = conn.getresponse()
    return r.status, r.getheader("X-Upstream", ""), r.read()


@unittest.skipUnless(shutil.which("nginx"), "nginx is not installed (scripts/install-deps.sh installs it)")
class BalancedInstances(unittest.TestCase):
    def setUp(self):
        harness.server_binary()
        self.instances = []
        self.addCleanup(self.close_all)
        layout = EXAMPLE.read_bytes()
        for n in range(1, INSTANCES + 1):
            self.instances.append(Instance(n, layout))
        self.work = tempfile.mkdtemp(prefix="todo-balancer-")
        self.addCleanup(shutil.rmtree, self.work, True)
        conf = pathlib.Path(self.work) / "nginx.conf"
        conf.write_text(balancer_config(self.work, [i.address for i in self.instances]))
        self.nginx = subprocess.Popen(["nginx", "-e", f"{self.work}/error.log", "-p", self.work, "-c", str(conf)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for("127.0.0.1", BALANCER_PORT, self.nginx)

    def close_all(self):
        if getattr(self, "nginx", None) is not None:
            self.nginx.terminate()
            self.nginx.wait(timeout=10)
            self.nginx.stderr.close()
        for i in self.instances:
            i.close()

    def page(self):
        """The page, asked of each instance directly: all three send the same bytes."""
        pages = set()
        for i in self.instances:
            c = http.client.HTTPConnection(i.address, 8000, timeout=10)
            status, _, body = fetch(c)
            c.close()
            self.assertEqual(status, 200)
            pages.add(body)
        self.assertEqual(len(pages), 1)
        page = pages.pop()
        self.assertIn(b"Task 3", page)
        return page

    def test_one_instance_ends_during_a_load_and_the_others_take_it(self):
        page = self.page()
        ended = self.instances[1]
        lock = threading.Lock()
        done = 0
        issued = 0
        # 0 before the server is ended, 1 while it is being ended, 2 once it is gone
        phase = [0]
        end_now = threading.Event()
        # One record per request: (phase at start, phase at end, outcome, upstream)
        records = []
        wrong = []

        def client():
            nonlocal done, issued
            conn = http.client.HTTPConnection("127.0.0.1", BALANCER_PORT, timeout=30)
            while True:
                with lock:
                    if issued == REQUESTS:
                        break
                    issued += 1
                start = phase[0]
                try:
                    status, upstream, body = fetch(conn)
                    if status == 200 and body == page:
                        outcome = "page"
                    elif status in (502, 503, 504):
                        outcome = "retryable"
                    else:
                        outcome = "wrong"
                        wrong.append((status, body[:200]))
                except (http.client.HTTPException, OSError):
                    # A reset or a cut response: the client sends it again on a new connection.
                    outcome, upstream = "retryable", ""
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", BALANCER_PORT, timeout=30)
                with lock:
                    records.append((start, phase[0], outcome, upstream))
                    done += 1
                    if done == END_AFTER:
                        end_now.set()
            conn.close()

        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        end_now.wait(timeout=120)
        phase[0] = 1
        ended.end()
        phase[0] = 2
        for t in threads:
            t.join(timeout=300)
        self.assertFalse(any(t.is_alive() for t in threads), "the load did not finish")

        self.assertEqual(wrong, [])
        self.assertEqual(len(records), REQUESTS)
        pages = sum(1 for r in records if r[2] == "page")
        failed = [r for r in records if r[2] == "retryable"]
        # Only requests in flight while the server was ended may fail, at most one per client.
        self.assertTrue(all(r[0] < 2 and r[1] >= 1 for r in failed), failed)
        self.assertLessEqual(len(failed), CLIENTS)
        self.assertEqual(pages + len(failed), REQUESTS)
        print(f"{pages} pages, {len(failed)} retryable failures", flush=True)

        # Before the end all three served; afterwards the two left served everything.
        def served_by(records):
            counts = {}
            for r in records:
                if r[2] == "page":
                    last = r[3].split(", ")[-1].rsplit(":", 1)[0]
                    counts[last] = counts.get(last, 0) + 1
            return counts

        before = served_by(r for r in records if r[1] == 0)
        self.assertEqual(set(before), {i.address for i in self.instances})
        after = served_by(r for r in records if r[0] == 2)
        left = {i.address for i in self.instances if i is not ended}
        self.assertEqual(set(after), left)
        total = sum(after.values())
        self.assertGreater(total, (REQUESTS - END_AFTER) // 2)
        for address in left:
            self.assertGreater(after[address], total // 4, after)
        # The servers left still run.
        for i in self.instances:
            if i is not ended:
                self.assertIsNone(i.server.poll())


if __name__ == "__main__":
    harness.enter_namespace()
    unittest.main()

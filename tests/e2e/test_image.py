"""The container image (packaging/build-image.sh): built from scratch with podman, its settings,
and its file system unpacked and run as the image says (entry point, working directory,
unprivileged user) under chroot in a private network namespace: the server serves the exact page
the build tree's server serves, and the checker runs from it. Where podman can run containers,
the image is also run with podman, with a layout mounted read-only over /srv/layout.html.

Building needs root (podman with vfs storage and chroot isolation) and TODO_SERVER and
LAYOUT_CHECK, the programs put into the image.
"""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = (SOURCE / "examples" / "layout.html").read_bytes()
PODMAN = ["podman", "--storage-driver", "vfs"]
REQUEST = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
OWN = b"<!doctype html><title>{{.PageTitle}}</title><p>mounted over the example</p>\n"


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, timeout=kw.pop("timeout", 300), **kw)
    if r.returncode != 0:
        raise AssertionError(f"{args} failed ({r.returncode}):\n{r.stdout.decode()}{r.stderr.decode()}")
    return r


def wait_listening(proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("the server exited: %r" % (proc.communicate()[1],))
        try:
            socket.create_connection(("127.0.0.1", harness.PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("the server did not listen")


def ids(user):
    """The uid and gid of an image's USER setting written as numbers ("10001:10001")."""
    uid, _, gid = user.partition(":")
    return int(uid), int(gid or uid)


@unittest.skipUnless(os.environ.get("TODO_SERVER") and os.environ.get("LAYOUT_CHECK"),
                     "TODO_SERVER and LAYOUT_CHECK name the programs of the image")
@unittest.skipUnless(shutil.which("podman"), "podman is not installed (scripts/install-deps.sh installs it)")
@unittest.skipUnless(os.geteuid() == 0, "building the image with podman (vfs storage, chroot isolation) needs root")
class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="todo-image-")
        cls.dir = pathlib.Path(cls._dir.name)
        cls.tag = f"localhost/todo-server-test:{os.getpid()}"
        run(["bash", str(SOURCE / "packaging/build-image.sh"), os.environ["TODO_SERVER"],
             os.environ["LAYOUT_CHECK"], str(cls.dir / "build"), cls.tag])
        cls.config = json.loads(run(PODMAN + ["image", "inspect", cls.tag]).stdout)[0]["Config"]
        # The image's file system, copied out of the storage so the runs below cannot change it,
        # with /proc mounted as a container runtime does.
        mounted = run(PODMAN + ["image", "mount", cls.tag]).stdout.decode().strip()
        try:
            cls.root = cls.dir / "root"
            run(["cp", "-a", mounted + "/.", str(cls.root)])
        finally:
            run(PODMAN + ["image", "unmount", cls.tag])
        (cls.root / "proc").mkdir(exist_ok=True)
        run(["mount", "-t", "proc", "proc", str(cls.root / "proc")])

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", str(cls.root / "proc")], capture_output=True)
        subprocess.run(PODMAN + ["rmi", "-f", cls.tag], capture_output=True, timeout=120)
        cls._dir.cleanup()

    def in_image(self, args, **kw):
        """Starts `args` in the unpacked image as its settings say: chroot into it, its working
        directory, its user."""
        uid, gid = ids(self.config["User"])
        root, workdir = str(self.root), self.config["WorkingDir"]

        def enter():
            os.chroot(root)
            os.chdir(workdir)
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)

        return subprocess.Popen(args, preexec_fn=enter, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={"PATH": "/usr/bin"}, **kw)

    def test_settings(self):
        self.assertEqual(self.config["Entrypoint"], ["/usr/bin/todo-server"])
        self.assertEqual(self.config["WorkingDir"], "/srv")
        self.assertEqual(list(self.config["ExposedPorts"]), ["8000/tcp"])
        self.assertNotEqual(ids(self.config["User"])[0], 0)
        version = subprocess.run(["dpkg-parsechangelog", "-l", str(SOURCE / "debian/changelog"), "-S", "Version"],
                                 capture_output=True, text=True).stdout.strip()
        self.assertEqual(self.config["Labels"]["org.opencontainers.image.version"], version)
        self.assertEqual((self.root / "srv/layout.html").read_bytes(), EXAMPLE)
        # Only what the programs need: the programs, their libraries, the layout, the user.
        files = []
        for folder, subfolders, names in os.walk(self.root):
            if pathlib.Path(folder) == self.root:
                subfolders.remove("proc")
            files += [str((pathlib.Path(folder) / n).relative_to(self.root)) for n in names]
        files.sort()
        self.assertEqual([f for f in files if not f.startswith(("lib", "usr/lib"))],
                         ["etc/group", "etc/passwd", "srv/layout.html", "usr/bin/todo-layout-check",
                          "usr/bin/todo-server"])

    def test_the_entry_point_serves_the_exact_page_as_an_unprivileged_user(self):
        with harness.Server(layout=EXAMPLE):
            expected = harness.normalize(harness.exchange(REQUEST))
        self.assertIn(b"Task 1", expected)
        proc = self.in_image(self.config["Entrypoint"])
        try:
            wait_listening(proc)
            self.assertEqual(harness.normalize(harness.exchange(REQUEST)), expected)
            status = pathlib.Path(f"/proc/{proc.pid}/status").read_text()
            uid = next(line.split()[1:] for line in status.splitlines() if line.startswith("Uid:"))
            self.assertEqual({int(u) for u in uid}, {ids(self.config["User"])[0]})
        finally:
            proc.kill()
            proc.communicate(timeout=10)

    def test_the_checker_runs_from_the_image(self):
        # (arguments, exit status, what standard output or error holds)
        cases = [
            (["/srv/layout.html"], 0, b""),
            (["/srv/missing.html"], 1, b"missing.html"),
        ]
        for args, status, holds in cases:
            with self.subTest(args):
                proc = self.in_image(["/usr/bin/todo-layout-check", *args])
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, status, out + err)
                self.assertIn(holds, out + err)

    def test_podman_runs_it_with_a_layout_mounted_read_only(self):
        own = self.dir / "own.html"
        own.write_bytes(OWN)
        own.chmod(0o644)
        name = f"todo-image-test-{os.getpid()}"
        started = subprocess.run(PODMAN + ["run", "-d", "--rm", "--name", name, "--network", "host",
                                           "-v", f"{own}:/srv/layout.html:ro", self.tag],
                                 capture_output=True, timeout=120)
        if started.returncode != 0:
            self.skipTest("podman cannot run containers on this machine (the unpacked image runs above): "
                          + started.stderr.decode().strip())
        try:
            wait_listening(None)
            page = harness.exchange(REQUEST)
            self.assertTrue(page.startswith(b"HTTP/1.1 200 OK\r\n"), page)
            self.assertIn(b"<p>mounted over the example</p>", page)
        finally:
            subprocess.run(PODMAN + ["rm", "-f", name], capture_output=True, timeout=120)


def enter_network_namespace():
    """Re-executes this script in a private network and mount namespace (once), keeping root in
    the first user namespace, where podman keeps its storage; brings loopback up."""
    if os.environ.get("TODO_E2E_NAMESPACE") != "1":
        env = dict(os.environ, TODO_E2E_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-nm", "--propagation", "private", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


if __name__ == "__main__":
    if os.geteuid() == 0:
        enter_network_namespace()
    unittest.main()

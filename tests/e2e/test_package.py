"""The Debian package: lintian's verdict on the source and binary packages, installing into a
scratch root with dpkg (the files, the conffile, the enablement links, what removal and purging
keep), the upgrade from the previous releases, and what the maintainer scripts ask of systemd.

The packages are built once, from the source tree with dpkg-buildpackage (packaging/build-deb.sh),
into a temporary folder. Needs TODO_BUILD_DIR (a configured tree) and CMAKE_COMMAND: the previous
releases' packages are built once each from their commits, with the packaging they had, and
cached in the build tree.
"""

import functools
import io
import os
import pathlib
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import test_docs_links

BUILD = os.environ.get("TODO_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.path.join(os.path.dirname(CMAKE), "cpack") if os.path.dirname(CMAKE) else "cpack"
SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = (SOURCE / "examples" / "layout.html").read_bytes()
VERSION = subprocess.run(["dpkg-parsechangelog", "-l", str(SOURCE / "debian/changelog"), "-S", "Version"],
                         capture_output=True, text=True).stdout.strip()


class Release:
    """A previous release: its version and commit; `legacy` when its postinst copied the example
    layout to /etc and owned no conffile (and its maintainer scripts predate DPKG_ROOT)."""

    def __init__(self, version, commit, legacy):
        self.version, self.commit, self.legacy = version, commit, legacy

    def file(self, path):
        return subprocess.run(["git", "-C", str(SOURCE), "show", f"{self.commit}:{path}"],
                              capture_output=True).stdout


RELEASES = [Release("0.1.0", "ea0072c", legacy=True), Release("0.2.0", "e9be1fb", legacy=False)]
EDITED = b"<!doctype html><title>{{.PageTitle}}</title><p>the deployer's own page</p>\n"

LAYOUT = "etc/todo-server/layout.html"
WANTS = "etc/systemd/system/multi-user.target.wants/todo-server.service"


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, timeout=kw.pop("timeout", 600), **kw)
    if r.returncode != 0:
        raise AssertionError(f"{args} failed ({r.returncode}):\n{r.stdout.decode()}{r.stderr.decode()}")
    return r


_packages = tempfile.TemporaryDirectory(prefix="todo-deb-")


@functools.cache
def packages():
    """The binary and source packages of this tree (built once): (the .deb, the .dsc)."""
    out = pathlib.Path(_packages.name)
    run(["bash", str(SOURCE / "packaging/build-deb.sh"), str(out), str(min(8, os.cpu_count() or 1))])
    debs = sorted(out.glob(f"todo-server_{VERSION}_*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one package in {out}: {debs}")
    return debs[0], out / f"todo-server_{VERSION}.dsc"


def cpack_package(build_dir, out_dir):
    """Packages a built tree of a release that CPack packaged into `out_dir`; returns the .deb."""
    run([CPACK, "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out_dir])
    debs = sorted(pathlib.Path(out_dir).glob("*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"expected one package in {out_dir}: {debs}")
    return debs[0]


def release_package(release):
    """The package of a previous release, built from its commit (its programs and pages, without
    tests and benchmarks) and kept in the build tree for later runs."""
    cache = pathlib.Path(BUILD) / "previous-release" / release.commit
    debs = sorted(cache.glob("*.deb"))
    if debs:
        return debs[0]
    if shutil.which("git") is None or not (SOURCE / ".git").exists():
        raise unittest.SkipTest("the source tree is not a git checkout: the previous release is not at hand")
    cache.parent.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="previous-", dir=cache.parent))
    try:
        src, build, out = work / "src", work / "build", work / "out"
        src.mkdir()
        archive = run(["git", "-C", str(SOURCE), "archive", "--format=tar", release.commit]).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as t:
            t.extractall(src, filter="data")
        # Unoptimised: the programs are packaged, not measured.
        run([CMAKE, "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=", "-DTODO_TESTS=OFF",
             "-DTODO_BENCH=OFF"])
        run([CMAKE, "--build", build, "-j", "8"])
        deb = cpack_package(str(build), str(out))
        cache.mkdir(parents=True, exist_ok=True)
        final = cache / deb.name
        os.replace(deb, final)
        return final
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Root:
    """An empty system root with its own dpkg database. Packages are installed with the host's
    dpkg and the maintainer scripts run outside a chroot with DPKG_ROOT set, as for installing
    into another root; the root has no systemd running, so nothing is started."""

    def __init__(self, parent):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="root-", dir=parent))
        admin = self.path / "var/lib/dpkg"
        for d in ("info", "updates", "triggers"):
            (admin / d).mkdir(parents=True)
        for f in ("status", "available"):
            (admin / f).touch()

    def dpkg(self, *args):
        """Runs dpkg on this root with standard input closed, so any question fails the call."""
        return subprocess.run(["dpkg", f"--root={self.path}", "--force-not-root", "--force-script-chrootless",
                               "--force-depends", "--log=/dev/null", *args],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def install(self, deb, *options):
        r = self.dpkg(*options, "-i", str(deb))
        if r.returncode != 0:
            raise AssertionError(f"dpkg -i {deb.name} failed:\n{r.stdout.decode()}{r.stderr.decode()}")
        return r.stdout.decode() + r.stderr.decode()

    def install_legacy(self, deb):
        """Installs a release whose maintainer scripts predate installing into another root and
        name the system's own paths: they are unpacked first and run with their paths moved under
        this root."""
        r = self.dpkg("--unpack", str(deb))
        if r.returncode != 0:
            raise AssertionError(f"dpkg --unpack {deb.name} failed:\n{r.stdout.decode()}{r.stderr.decode()}")
        for name in ("postinst", "postrm"):
            script = self.path / "var/lib/dpkg/info" / f"todo-server.{name}"
            text = script.read_text()
            for path in ("/etc/todo-server", "/usr/share/todo-server"):
                text = text.replace(path, '"$DPKG_ROOT"' + path)
            script.write_text(text)
        r = self.dpkg("--configure", "todo-server")
        if r.returncode != 0:
            raise AssertionError(f"dpkg --configure failed:\n{r.stdout.decode()}{r.stderr.decode()}")

    def status(self, field):
        r = subprocess.run(["dpkg-query", f"--root={self.path}", "-W", f"-f=${{{field}}}", "todo-server"],
                           capture_output=True, timeout=60)
        return r.stdout.decode() if r.returncode == 0 else None

    def __truediv__(self, rel):
        return self.path / rel


@unittest.skipUnless(BUILD and os.path.isdir(BUILD), "TODO_BUILD_DIR does not name a build tree")
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.dir = cls._dir.name
        cls.deb, cls.dsc = packages()

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def root(self):
        return Root(self.dir)

    def test_lintian_finds_no_errors_and_no_warnings(self):
        lintian = shutil.which("lintian")
        if lintian is None:
            self.fail("lintian is not installed (scripts/install-deps.sh installs it)")
        for package in (self.deb, self.dsc):
            with self.subTest(package.name):
                r = subprocess.run([lintian, "--info", "--pedantic", package], capture_output=True, timeout=300)
                tags = [line for line in r.stdout.decode().splitlines() if line[:2] in ("E:", "W:")]
                self.assertEqual(tags, [], r.stdout.decode())
                self.assertEqual(r.returncode, 0, r.stderr.decode())

    def test_install_places_the_files_the_conffile_and_the_enablement(self):
        root = self.root()
        root.install(self.deb)
        for rel in ("usr/bin/todo-server", "usr/bin/todo-layout-check"):
            self.assertTrue(os.access(root / rel, os.X_OK), rel)
        self.assertEqual((root / LAYOUT).read_bytes(), EXAMPLE)
        self.assertEqual((root / "usr/share/todo-server/layout.html").read_bytes(), EXAMPLE)
        # dpkg owns the layout as a conffile, with the hash of the example.
        conffiles = root.status("Conffiles").split()
        self.assertEqual(conffiles[:1], ["/etc/todo-server/layout.html"])
        # Enabled at installation: the link systemd follows at boot.
        self.assertTrue((root / WANTS).is_symlink())
        self.assertTrue(os.readlink(root / WANTS).endswith("/systemd/system/todo-server.service"))
        unit = (root / "usr/lib/systemd/system/todo-server.service").read_text()
        for line in ("WorkingDirectory=/etc/todo-server", "ExecStart=/usr/bin/todo-server",
                     "ExecStartPre=/usr/bin/todo-layout-check --deny step-budget layout.html",
                     "Documentation=file:///usr/share/doc/todo-server/README.md"):
            self.assertIn(line + "\n", unit)

    def test_the_documentation_is_whole(self):
        root = self.root()
        run(["dpkg-deb", "-x", str(self.deb), str(root.path)])
        docdir = root / "usr/share/doc/todo-server"
        self.assertEqual(test_docs_links.broken_links(docdir), [])
        shipped = sorted(p.name for p in (docdir / "examples").iterdir())
        self.assertEqual(shipped, sorted(p.name for p in (SOURCE / "examples").glob("*.html")))
        shots = sorted(p.name for p in (docdir / "screenshots").iterdir())
        self.assertEqual(shots, sorted(p.name for p in (SOURCE / "docs/screenshots").iterdir()))

    def test_removal_keeps_the_edited_layout_and_purging_removes_it(self):
        root = self.root()
        root.install(self.deb)
        (root / LAYOUT).write_bytes(EDITED)
        self.assertEqual(root.dpkg("--remove", "todo-server").returncode, 0)
        self.assertFalse((root / "usr/bin/todo-server").exists())
        self.assertEqual((root / LAYOUT).read_bytes(), EDITED)
        self.assertEqual(root.status("db:Status-Status"), "config-files")
        # Installing again keeps it, without a question.
        root.install(self.deb)
        self.assertEqual((root / LAYOUT).read_bytes(), EDITED)
        self.assertEqual(root.dpkg("--purge", "todo-server").returncode, 0)
        self.assertFalse((root / "etc/todo-server").exists())
        self.assertFalse((root / WANTS).is_symlink())
        self.assertIsNone(root.status("db:Status-Status"))

    def test_a_layout_written_before_installation_stays(self):
        root = self.root()
        (root / LAYOUT).parent.mkdir(parents=True)
        (root / LAYOUT).write_bytes(EDITED)
        out = root.install(self.deb)
        self.assertNotIn("Configuration file", out)
        self.assertEqual((root / LAYOUT).read_bytes(), EDITED)
        self.assertEqual(root.status("Conffiles").split()[:1], ["/etc/todo-server/layout.html"])
        self.assertEqual(sorted(p.name for p in (root / "etc/todo-server").iterdir()), ["layout.html"])

    def test_upgrade_from_the_previous_releases(self):
        # (label, layout before the upgrade, layout expected after it); None: the release's own
        # copy of its example.
        cases = [
            ("unedited layout", None, EXAMPLE),
            ("edited layout", EDITED, EDITED),
        ]
        for release in RELEASES:
            previous = release_package(release)
            own_example = release.file("examples/layout.html")
            for label, before, after in cases:
                with self.subTest(f"from {release.version}, {label}"):
                    root = self.root()
                    if release.legacy:
                        root.install_legacy(previous)
                    else:
                        root.install(previous)
                    self.assertEqual((root / LAYOUT).read_bytes(), own_example)
                    self.assertEqual(root.status("Version"), release.version)
                    self.assertEqual(root.status("Conffiles").split()[:1],
                                     [] if release.legacy else ["/etc/todo-server/layout.html"])
                    if before is not None:
                        (root / LAYOUT).write_bytes(before)
                    # Standard input is closed: a conffile question would fail the upgrade. dpkg
                    # asks, as for any conffile, about an edited layout whose example changed
                    # since a release that owned it; the deployer's answer is to keep theirs.
                    asks = not release.legacy and before is not None and own_example != EXAMPLE
                    out = root.install(self.deb, *(["--force-confold"] if asks else []))
                    self.assertEqual("Configuration file" in out, asks, out)
                    self.assertEqual(root.status("Version"), VERSION)
                    self.assertEqual((root / LAYOUT).read_bytes(), after)
                    self.assertEqual(sorted(p.name for p in (root / "etc/todo-server").iterdir()), ["layout.html"])
                    self.assertEqual(root.status("Conffiles").split()[:1], ["/etc/todo-server/layout.html"])
                    # dpkg sees an edited layout as a changed conffile, so it stays the deployer's
                    # on the next upgrades too; the unedited one is the package's.
                    verify = root.dpkg("--verify", "todo-server").stdout.decode()
                    self.assertEqual("/etc/todo-server/layout.html" in verify, after != EXAMPLE, verify)
                    self.assertTrue((root / WANTS).is_symlink())


@unittest.skipUnless(BUILD and os.path.isdir(BUILD), "TODO_BUILD_DIR does not name a build tree")
class MaintainerScriptTest(unittest.TestCase):
    """Each maintainer script of the package, run where systemd would be init: in a private mount
    namespace with /run/systemd/system present and empty /etc and /var, and with the systemd
    helpers replaced by stubs that record their arguments."""

    STUBS = ("systemctl", "deb-systemd-helper", "deb-systemd-invoke")

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.dir = pathlib.Path(cls._dir.name)
        deb, _ = packages()
        cls.scripts = cls.dir / "control"
        run(["dpkg-deb", "--control", str(deb), str(cls.scripts)])
        stubs = cls.dir / "stubs"
        stubs.mkdir()
        for name in cls.STUBS:
            (stubs / name).write_text(f'#!/bin/sh\necho "{name} $*" >> "$CALLS"\n')
            (stubs / name).chmod(0o755)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def calls(self, script, *args):
        calls = self.dir / "calls"
        calls.write_text("")
        inner = ("mount -t tmpfs none /run && mkdir -p /run/systemd/system && "
                 "mount -t tmpfs none /etc && mount -t tmpfs none /var && exec \"$@\"")
        env = {"PATH": f"{self.dir / 'stubs'}:/usr/sbin:/usr/bin:/sbin:/bin", "CALLS": str(calls)}
        r = subprocess.run(["unshare", "-rm", "sh", "-c", inner, "sh", str(self.scripts / script), *args],
                           env=env, capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""), f"{script} {args}")
        return [line for line in calls.read_text().splitlines() if not line.startswith("deb-systemd-helper")]

    def test_what_each_step_asks_of_systemd(self):
        # (script, arguments, the service actions it takes)
        cases = [
            ("postinst", ("configure", ""),
             ["systemctl --system daemon-reload", "deb-systemd-invoke start todo-server.service"]),
            ("postinst", ("configure", "0.1.0"),
             ["systemctl --system daemon-reload", "deb-systemd-invoke restart todo-server.service"]),
            ("postinst", ("configure", "0.2.0"),
             ["systemctl --system daemon-reload", "deb-systemd-invoke restart todo-server.service"]),
            ("prerm", ("remove",), ["deb-systemd-invoke stop todo-server.service"]),
            ("prerm", ("upgrade", "0.2.1"), []),
            ("postrm", ("remove",), ["systemctl --system daemon-reload"]),
            ("postrm", ("purge",), []),
            ("preinst", ("upgrade", "0.1.0"), []),
        ]
        for script, args, expected in cases:
            with self.subTest(f"{script} {' '.join(args)}"):
                self.assertEqual(self.calls(script, *args), expected)


if __name__ == "__main__":
    unittest.main()

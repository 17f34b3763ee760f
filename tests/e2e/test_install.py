"""`cmake --install` of the build tree: what lands where for a prefix, that the unit names this
installation's paths, that an existing layout is never overwritten, and that the installed pieces
fit together.

Needs TODO_BUILD_DIR (a configured and built tree) and CMAKE_COMMAND.
"""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TODO_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = SOURCE / "examples" / "layout.html"


def install(prefix, destdir=None):
    """Installs the build tree for `prefix` (staged under `destdir` when given); returns cmake's
    output."""
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(prefix)], capture_output=True, timeout=120,
                       env=env)
    if r.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + r.stdout.decode() + r.stderr.decode())
    return r.stdout.decode()


def unit_fields(text):
    """The unit's settings, each key mapped to the list of its values in order."""
    fields = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            fields.setdefault(key, []).append(value)
    return fields


@unittest.skipUnless(BUILD and os.path.isdir(BUILD), "TODO_BUILD_DIR does not name a build tree")
class InstallTest(unittest.TestCase):
    """One installation under a temporary prefix."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.prefix = pathlib.Path(cls._dir.name) / "opt" / "todo"
        install(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def test_files(self):
        for rel, executable in [("bin/todo-server", True), ("bin/todo-layout-check", True),
                                ("share/todo-server/layout.html", False),
                                ("etc/todo-server/layout.html", False),
                                ("share/doc/todo-server/README.md", False),
                                ("share/doc/todo-server/copyright", False),
                                ("share/doc/todo-server/changelog.gz", False),
                                ("share/man/man1/todo-server.1.gz", False),
                                ("share/man/man1/todo-layout-check.1.gz", False),
                                ("lib/systemd/system/todo-server.service", False)]:
            with self.subTest(rel):
                path = self.prefix / rel
                self.assertTrue(path.is_file(), path)
                self.assertEqual(os.access(path, os.X_OK), executable)
        self.assertEqual((self.prefix / "etc/todo-server/layout.html").read_bytes(), EXAMPLE.read_bytes())

    def test_manual_pages_render_without_warnings(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        for page, name in [("todo-server.1.gz", b"todo-server"), ("todo-layout-check.1.gz", b"todo-layout-check")]:
            with self.subTest(page):
                r = subprocess.run(["man", "--warnings", "-l", self.prefix / "share/man/man1" / page],
                                   capture_output=True, timeout=60, env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertIn(b"NAME\n       " + name + b" - ", r.stdout)

    def test_unit_runs_the_installed_programs_unprivileged_in_the_layout_directory(self):
        unit = unit_fields((self.prefix / "lib/systemd/system/todo-server.service").read_text())
        p = self.prefix
        self.assertEqual(unit["ExecStart"], [f"{p}/bin/todo-server"])
        self.assertEqual(unit["ExecStartPre"], [f"{p}/bin/todo-layout-check --deny step-budget layout.html"])
        self.assertEqual(unit["WorkingDirectory"], [f"{p}/etc/todo-server"])
        self.assertIn(f"file://{p}/share/doc/todo-server/README.md", unit["Documentation"])
        self.assertTrue(unit.get("DynamicUser") == ["yes"] or unit.get("User", ["root"])[0] not in ("", "root"))
        # No path of another installation is left anywhere in the unit, comments included.
        text = (self.prefix / "lib/systemd/system/todo-server.service").read_text().replace(str(p), "PREFIX")
        self.assertIsNone(re.search(r"(?<!PREFIX)/(usr|etc)/", text))

    def test_unit_pre_start_check_refuses_a_runaway_render_and_passes_the_examples(self):
        unit = unit_fields((self.prefix / "lib/systemd/system/todo-server.service").read_text())
        command = unit["ExecStartPre"][0].split()
        # Nested loops that print nothing: the render never ends in any time a request waits.
        runaway = "{{range $.Todos}}" * 40 + "{{end}}" * 40
        cases = [("runaway render", runaway.encode(), 1)]
        cases += [(p.name, p.read_bytes(), 0) for p in sorted((SOURCE / "examples").glob("*.html"))]
        for label, layout, status in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as d:
                (pathlib.Path(d) / "layout.html").write_bytes(layout)
                r = subprocess.run(command, cwd=d, capture_output=True, timeout=120)
                self.assertEqual(r.returncode, status, r.stderr)
                if status:
                    self.assertIn(b"error: the render was stopped past 100000000 evaluation steps", r.stderr)
                    self.assertIn(b"[step-budget]", r.stderr)

    def test_unit_passes_systemd_verification(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        unit = self.prefix / "lib/systemd/system/todo-server.service"
        # The verification also looks up the man: pages the unit names, among the installed ones.
        r = subprocess.run([analyze, "verify", unit], capture_output=True, timeout=60,
                           env=dict(os.environ, MANPATH=str(self.prefix / "share/man")))
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))

    def test_the_readme_template_for_several_instances_passes_systemd_verification(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        readme = (SOURCE / "README.md").read_text()
        script = re.search(r"^sed -e '([^']*)' \\\n\s*\S+todo-server.service > \S+/todo-server@.service$", readme, re.M)
        self.assertIsNotNone(script, "the README's template recipe changed shape")
        unit = self.prefix / "lib/systemd/system/todo-server.service"
        template = subprocess.run(["sed", "-e", script.group(1), unit], capture_output=True, check=True).stdout
        with tempfile.TemporaryDirectory() as d:
            instance = pathlib.Path(d) / "todo-server@1.service"
            instance.write_bytes(template)
            self.assertIn(b"\n[Service]\nNetworkNamespacePath=/run/netns/todo-%i\n", template)
            r = subprocess.run([analyze, "verify", instance], capture_output=True, timeout=60,
                               env=dict(os.environ, MANPATH=str(self.prefix / "share/man")))
            self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))

    def test_installed_checker_accepts_the_installed_layout(self):
        for rel in ("share/todo-server/layout.html", "etc/todo-server/layout.html"):
            with self.subTest(rel):
                r = subprocess.run([self.prefix / "bin/todo-layout-check", self.prefix / rel],
                                   capture_output=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"ok\n", b""))


@unittest.skipUnless(BUILD and os.path.isdir(BUILD), "TODO_BUILD_DIR does not name a build tree")
class LayoutPlacementTest(unittest.TestCase):
    def test_the_layout_goes_to_the_etc_of_the_prefix_and_the_unit_follows(self):
        # (prefix, where the layout and the service's working directory are)
        cases = [
            ("/usr", "/etc/todo-server"),
            ("/usr/local", "/usr/local/etc/todo-server"),
            ("/srv/todo", "/srv/todo/etc/todo-server"),
        ]
        for prefix, etc in cases:
            with self.subTest(prefix), tempfile.TemporaryDirectory() as d:
                root = pathlib.Path(d)
                install(prefix, root)
                self.assertEqual((root / etc.lstrip("/") / "layout.html").read_bytes(), EXAMPLE.read_bytes())
                unit = unit_fields((root / prefix.lstrip("/") / "lib/systemd/system/todo-server.service").read_text())
                self.assertEqual(unit["WorkingDirectory"], [etc])
                self.assertEqual(unit["ExecStart"], [f"{prefix}/bin/todo-server"])
                self.assertIn(f"file://{prefix}/share/doc/todo-server/README.md", unit["Documentation"])

    def test_an_existing_layout_is_never_overwritten(self):
        with tempfile.TemporaryDirectory() as d:
            root = pathlib.Path(d)
            layout = root / "usr/local/etc/todo-server/layout.html"
            install("/usr/local", root)
            layout.write_bytes(b"<p>the deployer's page</p>\n")
            out = install("/usr/local", root)
            self.assertEqual(layout.read_bytes(), b"<p>the deployer's page</p>\n")
            self.assertIn("Keeping: " + str(layout), out)
            # A layout that is a symbolic link (even a dangling one) is the deployer's too.
            layout.unlink()
            layout.symlink_to(root / "elsewhere.html")
            install("/usr/local", root)
            self.assertTrue(layout.is_symlink())
            self.assertFalse((root / "elsewhere.html").exists())


if __name__ == "__main__":
    unittest.main()

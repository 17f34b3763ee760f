"""`cmake --install` of the build tree: what lands where, and that the installed pieces fit together.

Needs TODO_BUILD_DIR (a configured and built tree) and CMAKE_COMMAND.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("TODO_BUILD_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


@unittest.skipUnless(BUILD and os.path.isdir(BUILD), "TODO_BUILD_DIR does not name a build tree")
class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.prefix = pathlib.Path(cls._dir.name) / "opt" / "todo"
        r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", str(cls.prefix)],
                           capture_output=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout.decode() + r.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def test_files(self):
        for rel, executable in [("bin/todo-server", True), ("bin/todo-layout-check", True),
                                ("share/todo-server/layout.html", False),
                                ("share/doc/todo-server/README.md", False),
                                ("lib/systemd/system/todo-server.service", False)]:
            with self.subTest(rel):
                path = self.prefix / rel
                self.assertTrue(path.is_file(), path)
                self.assertEqual(os.access(path, os.X_OK), executable)

    def test_unit_runs_the_installed_programs_unprivileged_in_the_layout_directory(self):
        unit = (self.prefix / "lib/systemd/system/todo-server.service").read_text()
        service = {}
        for line in unit.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                service.setdefault(key, value)
        bindir = self.prefix / "bin"
        self.assertEqual(service["ExecStart"], f"{bindir}/todo-server")
        self.assertEqual(service["ExecStartPre"], f"{bindir}/todo-layout-check layout.html")
        self.assertTrue(service.get("DynamicUser") == "yes" or service.get("User") not in (None, "", "root"))
        self.assertTrue(service["WorkingDirectory"].startswith("/"))

    def test_unit_passes_systemd_verification(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        unit = self.prefix / "lib/systemd/system/todo-server.service"
        r = subprocess.run([analyze, "verify", unit], capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))

    def test_installed_checker_accepts_the_installed_example(self):
        layout = self.prefix / "share/todo-server/layout.html"
        r = subprocess.run([self.prefix / "bin/todo-layout-check", layout], capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"ok\n", b""))


if __name__ == "__main__":
    unittest.main()

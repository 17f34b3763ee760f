#!/usr/bin/env python3
"""Unit tests of the load comparison's own pieces: the wrk parser's failures, the generated
layouts of the printed-values curve (rendered by todo-layout-check), the CPU split and efficiency
of the CPU curve, the SVG line charts, the targets' thresholds and the sections of an earlier
report that a rewrite keeps. None of them starts a server or needs the benchmark peers.

    LAYOUT_CHECK=build/release/app/todo-layout-check python3 bench/test_compare.py
"""

import math
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import curves  # noqa: E402
from compare import __main__ as cli, config, report, wrk  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"

WRK_OUTPUT = """Running 2s test @ http://127.0.0.1:8000/index.html
  12 threads and 512 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     2.31ms    1.02ms  40.12ms   91.02%
    Req/Sec    18.21k     1.10k   22.50k    70.00%
  Latency Distribution
     50%    2.10ms
     75%    2.60ms
     90%    3.20ms
     99%    {p99}
  435630 requests in 2.00s, {read} read
{errors}Requests/sec: 217815.42
Transfer/sec:    105.31MB
"""


class WrkOutput(unittest.TestCase):
    def test_fields(self):
        cases = [
            # p99 text, bytes read text, error lines, p99 seconds, bytes, errors
            ("6.02ms", "210.62MB", "", 6.02e-3, 210.62 * (1 << 20), 0),
            ("812.00us", "1.50GB", "", 812e-6, 1.5 * (1 << 30), 0),
            ("1.20s", "900.00KB",
             "  Socket errors: connect 3, read 4, write 0, timeout 12\n  Non-2xx or 3xx responses: 5\n",
             1.2, 900 * 1024, 24),
        ]
        for p99, read, errors, want_p99, want_bytes, want_errors in cases:
            with self.subTest(p99=p99, read=read):
                out = wrk.parse_wrk(WRK_OUTPUT.format(p99=p99, read=read, errors=errors))
                self.assertAlmostEqual(out["rps"], 217815.42)
                self.assertAlmostEqual(out["p99"], want_p99)
                self.assertEqual(out["requests"], 435630)
                self.assertAlmostEqual(out["bytes"], want_bytes)
                self.assertEqual(out["errors"], want_errors)

    def test_output_without_a_rate_or_a_count_fails(self):
        full = WRK_OUTPUT.format(p99="1ms", read="1MB", errors="")
        for broken in (full.replace("Requests/sec", "Rate"), re.sub(r"435630 requests in .*\n", "", full)):
            with self.subTest(broken=broken[-80:]):
                with self.assertRaises(config.Failure):
                    wrk.parse_wrk(broken)


def layout_check():
    path = os.environ.get("LAYOUT_CHECK") or os.path.join(os.path.dirname(HERE), "build/release/app/todo-layout-check")
    return path if os.access(path, os.X_OK) else None


class ValuesLayouts(unittest.TestCase):
    COUNTS = (1, 2, 3, 4, 10, 100, 1000, 12345, 100000)

    def test_count_is_the_one_asked_for(self):
        for wanted in self.COUNTS:
            with self.subTest(wanted=wanted):
                text, printed = curves.values_layout(wanted)
                self.assertEqual(printed, wanted)
                self.assertLess(len(text), 4096, "the nests keep the layout small")

    def test_fewer_than_one_value_is_refused(self):
        with self.assertRaises(ValueError):
            curves.values_layout(0)

    def test_rendered_page_prints_that_many_values(self):
        checker = layout_check()
        if checker is None:
            self.skipTest("no todo-layout-check (set LAYOUT_CHECK or build first)")
        with tempfile.TemporaryDirectory() as work:
            for wanted in self.COUNTS:
                with self.subTest(wanted=wanted):
                    text, printed = curves.values_layout(wanted)
                    path = os.path.join(work, "layout.html")
                    with open(path, "w") as f:
                        f.write(text)
                    done = subprocess.run([checker, "--strict", "--render", path], capture_output=True,
                                          timeout=120)
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                    page = done.stdout.decode()
                    self.assertNotIn("{{", page)
                    # Every printed value is an item's title, the page's title or a boolean cell.
                    values = (len(re.findall(r"Task [123]", page)) + page.count("My TODO list")
                              + page.count(">true<") + page.count(">false<"))
                    self.assertEqual(values, printed)
                    rows = page.count("<tr ")
                    self.assertEqual(page.count('class="done"') + page.count('class="open"'),
                                     rows - page.count('<tr data-item="My TODO list"'))


class CpuCurve(unittest.TestCase):
    def test_split(self):
        cases = [
            # CPUs, wanted, allowed counts, client CPUs, left out
            (15, [1, 2, 4, 8], [1, 2, 4, 8], list(range(8, 15)), []),
            (8, [8, 4, 2, 1], [1, 2, 4], [4, 5, 6, 7], [8]),
            (11, [1, 2, 4, 8], [1, 2, 4], list(range(4, 11)), [8]),  # wrk keeps half the servers' count
            (4, [1, 2, 4, 8], [1, 2], [2, 3], [4, 8]),
            (2, [1, 2], [], [], [1, 2]),
        ]
        for n, wanted, counts, client, left_out in cases:
            with self.subTest(cpus=n, wanted=wanted):
                cpus = list(range(n))
                got_counts, sets, got_client, got_left = curves.scaling_split(reversed(cpus), wanted)
                self.assertEqual(got_counts, counts)
                self.assertEqual(got_client, client)
                self.assertEqual(got_left, left_out)
                for c in counts:
                    self.assertEqual(len(sets[c]), c)
                    self.assertFalse(set(sets[c]) & set(got_client), "servers and client share no CPU")

    def test_efficiency(self):
        cases = [
            ({1: 100.0, 2: 180.0, 4: 400.0, 8: 720.0}, {1: 1.0, 2: 0.9, 4: 1.0, 8: 0.9}),
            ({2: 200.0, 4: 360.0}, {2: 1.0, 4: 0.9}),  # against the smallest count measured
            ({1: 0.0, 2: 10.0}, {1: math.nan, 2: math.nan}),
            ({}, {}),
        ]
        for rates, want in cases:
            with self.subTest(rates=rates):
                got = curves.efficiency(rates)
                self.assertEqual(sorted(got), sorted(want))
                for n, w in want.items():
                    if math.isnan(w):
                        self.assertTrue(math.isnan(got[n]))
                    else:
                        self.assertAlmostEqual(got[n], w)


def circles(svg, name):
    """The (cx, cy) of the points of the series `name`, from their hover titles."""
    root = ET.fromstring(svg)
    out = []
    for c in root.iter(SVG + "circle"):
        title = c.find(SVG + "title").text
        if title.startswith(name + ": "):
            out.append((float(c.get("cx")), float(c.get("cy"))))
    return out


class LineCharts(unittest.TestCase):
    def test_points_land_on_their_scales(self):
        svg = curves.line_chart("t", "s", "x", "y", [
            ("a <&> b", "#f00", [(10, 1e-5), (100, 1e-4), (1000, 1e-3), (10000, 0.0)], False),
            ("c", "#00f", [(10, 2e-5), (1000, float("nan")), (10000, 5e-5)], True),
        ], x_log=True, y_log=True)
        a = circles(svg, "a <&> b")
        self.assertEqual(len(a), 3, "a point with y 0 has no place on a log axis")
        xs = [x for x, _ in a]
        ys = [y for _, y in a]
        # Decades are equally far apart on both log axes; larger values sit higher (smaller y).
        self.assertAlmostEqual(xs[1] - xs[0], xs[2] - xs[1], places=0)
        self.assertAlmostEqual(ys[0] - ys[1], ys[1] - ys[2], places=0)
        self.assertGreater(ys[0], ys[1])
        self.assertEqual(len(circles(svg, "c")), 2, "a point that is not a number is left out")
        root = ET.fromstring(svg)
        polylines = list(root.iter(SVG + "polyline"))
        self.assertEqual([len(p.get("points").split()) for p in polylines], [3, 2])
        self.assertEqual(polylines[1].get("stroke-dasharray"), "6 4")
        self.assertIn("a <&> b", [t.text for t in root.iter(SVG + "text")])

    def test_linear_axis_starts_at_zero_and_covers_the_data(self):
        svg = curves.line_chart("t", "s", "x", "y", [("a", "#f00", [(1, 30000.0), (2, 61000.0), (8, 230000.0)], False)],
                                x_log=True, x_ticks=[1, 2, 4, 8])
        (x1, y1), (x2, y2), (x8, y8) = circles(svg, "a")
        self.assertAlmostEqual(x2 - x1, (x8 - x2) / 2, places=0)  # 1, 2, 4, 8: equal steps on a log axis
        bottom = max(float(line.get("y1")) for line in ET.fromstring(svg).iter(SVG + "line"))
        self.assertAlmostEqual((bottom - y2) / (bottom - y1), 61000 / 30000, places=2)
        self.assertGreater(y8, 0)

    def test_no_data(self):
        svg = curves.line_chart("t", "s", "x", "y", [("a", "#f00", [(0, 1.0)], False)], x_log=True)
        self.assertIn("no data", svg)
        ET.fromstring(svg)

    def test_ticks_cover_the_range(self):
        cases = [(10, 100000, True), (3e-6, 4e-3, True), (12e-9, 40e-9, True), (0, 1, False),
                 (0.3, 87.0, False), (61000.0, 230000.0, False), (5.0, 5.0, False)]
        for lo, hi, log in cases:
            with self.subTest(lo=lo, hi=hi):
                ticks = curves.log_ticks(lo, hi) if log else curves.linear_ticks(lo, hi)
                self.assertLessEqual(ticks[0], lo)
                self.assertGreaterEqual(ticks[-1], hi)
                self.assertEqual(ticks, sorted(set(ticks)))
                self.assertLessEqual(len(ticks), 16)


class Targets(unittest.TestCase):
    def setUp(self):
        self.run = config.Run(cli.parse_args(["--no-install"]))

    @staticmethod
    def bound(layout, ratios):
        """A server-bound result whose CPU ratios to other servers are `ratios[conns][other]`."""
        load = {"todo-server": {}}
        for c, vs in ratios.items():
            load["todo-server"][c] = {"cpu_per_request": 20e-6, "cpu_vs": vs}
            for other in vs:
                load.setdefault(other, {})[c] = {"cpu_per_request": 10e-6}
        return {"layout": layout, "load": load}

    def test_thresholds(self):
        bound = [self.bound("table", {64: {"canned-4k": 1.6}, 512: {"canned-4k": 1.61}}),
                 self.bound("example", {64: {"canned-one": 1.05, "h2o": 0.81},
                                        512: {"canned-one": 1.2, "h2o": 0.5}})]
        renders = {"render": {"BM_RenderTableLayout": {"per_value": 7.9e-9},
                              "BM_RenderTableUrlsLayout": {"per_value": 16.5e-9}},
                   "engines_vs": {"BM_TableCtemplateExpandOnly": 4.0},
                   "requests": {"BM_RequestExamplePage": 0.0, "BM_RequestTablePage": 0.01}}
        at8 = {"cpus": 8, "load": {"todo-server": {512: {"rps": 2e5, "cpu_per_request": 35e-6}}}}
        curve_data = {"cpus": {"points": [{"cpus": 1}, at8], "efficiency": {"todo-server": {1: 1.0, 8: 0.9}},
                               "left_out": [], "machine_cpus": 15}}
        results = [{"layout": "example", "idle": {"todo-server": {"per_conn": 97.0}}},
                   {"layout": "table", "idle": {"todo-server": {"per_conn": 257.0}}}]
        rows = report.target_rows(self.run, results, bound, renders, curve_data)
        met = [m for _, _, m in rows]
        self.assertEqual(met, [True, False,  # table page at 64 (at the goal), 512
                               True, False,  # render_bench per value: table, URLs and scripts
                               True,  # ctemplate's expansion at 4x
                               True, False, False, True,  # example page: canned 64, 512; h2o 64, 512
                               True,  # efficiency at 8 CPUs
                               False,  # an allocation in some requests
                               False])  # the worst page's idle connection
        self.assertIn("257 bytes", rows[-1][1])
        self.assertIn("7.0 of its 8 CPUs busy", rows[9][1])
        table = report.targets_table(rows)
        self.assertEqual(table.count("| **no** |"), met.count(False))
        self.assertEqual(len(table.strip().splitlines()), 2 + len(rows))

    def test_what_a_run_did_not_measure_is_marked(self):
        curve_data = {"cpus": {"points": [{}], "efficiency": {"todo-server": {1: 1.0, 4: 0.95}}, "left_out": [8],
                               "machine_cpus": 6}}
        rows = report.target_rows(self.run, [], [], {}, curve_data)
        self.assertTrue(all(m is None for _, _, m in rows))
        scaling = next(measured for target, measured, _ in rows if target.startswith("CPU scaling"))
        self.assertIn("0.95 at 4 CPUs", scaling)
        self.assertIn("6 CPUs", scaling)
        self.assertNotIn("| **no** |", report.targets_table(rows))


def point_load(ours, canned, conns):
    """run_layout's load for our server and the canned one at `conns`: (CPU per request, rps)."""
    def one(cpu, rps, other_cpu):
        return {"cpu_per_request": cpu, "rps": rps, "p99": 1e-3, "errors": 0,
                "cpu_vs": {"canned-4k": cpu / other_cpu}}
    return {"todo-server": {c: one(ours[0], ours[1], canned[0]) for c in conns},
            "canned-4k": {c: one(canned[0], canned[1], canned[0]) for c in conns}}


class CurveReport(unittest.TestCase):
    def setUp(self):
        self.run = config.Run(cli.parse_args(["--no-install", "--curve-rounds", "2"]))

    def data(self):
        values = []
        for n in (10, 1000, 100000):
            info = {"layout": "table", "body_bytes": 24 * n, "values": n,
                    "load": point_load((9e-6 + n * 30e-9, 1e5), (9e-6 + n * 8e-9, 2e5), [64])}
            values.append(info)
        conns = [64, 1024, 16384]
        connections = {"info": {"layout": "table", "file": "bench/layouts/table.html", "body_bytes": 18344,
                                "load": point_load((33e-6, 9e4), (12e-6, 2.3e5), conns)},
                       "counts": conns, "left_out": [65536], "cpus": ([0, 1, 2], list(range(3, 15))),
                       "nofile": 20000}
        points = [{"layout": "table", "cpus": n, "other_cpus": 0.5,
                   "load": point_load((33e-6, 3e4 * n * (0.95 if n == 4 else 1)), (12e-6, 7e4 * n), [512])}
                  for n in (1, 2, 4)]
        cpus = {"points": points, "counts": [1, 2, 4], "left_out": [8], "client": list(range(8, 15)),
                "machine_cpus": 15,
                "efficiency": {s: curves.efficiency({p["cpus"]: p["load"][s][512]["rps"] for p in points})
                               for s in config.CURVE_SERVERS}}
        return {"values": {"points": values, "cpus": ([0, 1, 2], list(range(3, 15))), "connections": 64},
                "connections": connections, "cpus": cpus}

    def test_tables_have_a_row_per_point(self):
        text = report.curves_section(self.run, self.data(), "2027-01-01 00:00 UTC")
        rows = [line for line in text.splitlines() if re.match(r"\| [\d,]+ \|", line)]
        self.assertEqual([r.split(" | ")[0] for r in rows],
                         ["| 10", "| 1,000", "| 100,000", "| 64", "| 1,024", "| 16,384", "| 1", "| 2", "| 4"])
        # The render's part per value: (30 ns - 8 ns) per value above the canned server.
        self.assertIn("| 100,000 | 2,400,000 | 3.01 ms | 809.00 µs | 3.72 | 30.1 ns | 22.0 ns |", text)
        self.assertIn("| 4 | 114,000 | 0.95 | 3.8 |", text)  # 114,000 requests/s of 33 µs each
        self.assertIn("Left out: 65,536 connections", text)
        self.assertIn("Left out: 8 server CPUs", text)
        for name in report.CURVE_FILES.values():
            self.assertIn(f"]({name})", text)

    def test_charts_hold_every_point(self):
        charts = report.curve_charts(self.run, self.data(), "2027-01-01 00:00 UTC")
        self.assertEqual(sorted(charts), sorted(report.CURVE_FILES.values()))
        want = {"curve-values.svg": {"todo-server": 3, "canned, 4 KB sends": 3},
                "curve-values-per-value.svg": {"todo-server": 3, "todo-server less canned, 4 KB sends": 3},
                "curve-connections.svg": {"todo-server": 3, "canned, 4 KB sends": 3},
                "curve-cpus.svg": {"todo-server": 3, "canned, 4 KB sends": 3, "todo-server, perfect scaling": 3}}
        for name, series in want.items():
            for label, count in series.items():
                with self.subTest(chart=name, series=label):
                    self.assertEqual(len(circles(charts[name], label)), count)


class Launcher(unittest.TestCase):
    """`python3 bench/compare` (the folder) and `python3 -m compare` (from bench/) both reach the
    options; a wrong option ends the run before anything starts."""

    def test_entry_points(self):
        cases = [
            # command line, folder, exit status, text in the output
            ([sys.executable, os.path.join(HERE, "compare"), "--help"], None, 0, "--curve-cpus-connections"),
            ([sys.executable, "-m", "compare", "--help"], HERE, 0, "--bound-connections"),
            ([sys.executable, os.path.join(HERE, "compare"), "--phases", "spread,nope"], None, 2,
             "unknown phase 'nope'"),
            ([sys.executable, os.path.join(HERE, "compare"), "--curve-cpus", "0,2"], None, 2,
             "counts must be positive"),
        ]
        for argv, cwd, status, text in cases:
            with self.subTest(argv=argv[1:]):
                done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(text, done.stdout + done.stderr)


class KeptSections(unittest.TestCase):
    def test_hand_written_sections_survive(self):
        old = ("# Performance\n\nintro\n\n## Results\n\nold figures\n\n"
               "## Micro-benchmarks\n\nby hand\n```\n## not a heading\n```\n\n"
               "## Goals\n\nold goals\n\n## Notes from a profile\n\nmore\n")
        kept = curves.kept_sections(old, report.OWN_SECTIONS)
        self.assertEqual(kept, ["## Micro-benchmarks\n\nby hand\n```\n## not a heading\n```\n",
                                "## Notes from a profile\n\nmore\n"])
        self.assertEqual(curves.kept_sections("# Performance\n\n## Results\n\nx\n", report.OWN_SECTIONS), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

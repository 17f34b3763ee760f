"""The load comparison of todo-server against nginx, h2o and a canned-response server: run it as
`python3 bench/compare` (see __main__ for what a run does). Its modules: config (what they all
share), processes, peers, wrk, idle, phases (one layout, the curves, the render benchmarks) and
report. The scripts' shared library in tools/ is put on the import path here."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))

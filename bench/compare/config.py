"""What every part of the load comparison shares: the servers and their ports, the layouts, the
failure that ends a run, the log, and `Run`, the one object that carries a run's options and the
state the phases change (the CPU sets in use, the processes started)."""

import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The package's folder: `python3 bench/compare` runs it, and so does the namespace's re-run.
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

INNER_MARK = "TODO_COMPARE_INNER"
PACKAGES = {"nginx": "nginx", "h2o": "h2o", "wrk": "wrk"}  # command -> Debian package
OUR_PORT = 8000  # fixed: the server takes no options
PEER_PORTS = {"nginx": 8081, "h2o": 8082, "canned-one": 8083, "canned-4k": 8084}
SERVERS = ("todo-server", "nginx", "h2o")
PEERS = ("nginx", "h2o")
# The limit: our canned-response server, sending our server's response bytes for the page with no
# parsing and no rendering, once in one send and once in 4 KB sends (as our server's buffers do).
CANNED = ("canned-one", "canned-4k")
BOUND_SERVERS = ("todo-server", "canned-one", "canned-4k", "h2o", "nginx")
# The curves compare our server with the canned server sending the same bytes as our server's
# buffers do (4 KB sends).
CURVE_SERVERS = ("todo-server", "canned-4k")
CURVES = ("values", "connections", "cpus")
REQUEST_PATH = "/index.html"  # the same request line for every server; ours answers any path
NOFILE_WANTED = 65536

LAYOUTS = {
    # name: (layout file relative to the repo, title in the report)
    # frozen copies: editing the examples moves no figure
    "example": ("bench/layouts/example.html", "Example page"),
    "large": ("bench/layouts/large.html", "20 KB page"),
    "table": ("bench/layouts/table.html", "Table page"),
}

RENDER_REPETITIONS = 7  # of each render benchmark in a full run


def log(*parts):
    print("[compare]", *parts, file=sys.stderr, flush=True)


class Failure(Exception):
    """A run that cannot go on (a server that does not start, bodies that differ, ...)."""


class Run:
    """One run of the comparison: the parsed options (`args`), the layouts by name (the curves
    add their generated ones), the CPU sets the servers and the clients are pinned to now, the
    server-bound phase's (servers, clients) for its report section, the load average before the
    run, and every server process started and not yet stopped."""

    def __init__(self, args):
        self.args = args
        self.layouts = dict(LAYOUTS)
        self.server_cpus, self.client_cpus = [], []
        self.bound_cpus = [[], []]
        self.load_before = "?"
        self.started = []

    def set_cpus(self, servers, clients):
        self.server_cpus, self.client_cpus = list(servers), list(clients)

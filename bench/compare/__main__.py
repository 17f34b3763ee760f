"""Load comparison of todo-server against nginx and h2o serving the same bytes as a static file,
and against a canned-response server of ours that sends our server's response bytes as they are.

    python3 bench/compare            full run (about 45 minutes), writes docs/performance.md and the
                                     charts (docs/performance.svg, docs/curve-*.svg)
    python3 bench/compare --quick    smoke run (about 7 minutes), same outputs
    python3 bench/compare --help     every knob

What one run does, inside a private network and process namespace (so port 8000 is free and
nothing it starts can outlive it; when not run as root, a user namespace maps us to root in it):
  1. For each layout, start our server on it (port 8000), fetch the page once, and write the body
     bytes to a static file that nginx (port 8081) and h2o (port 8082) serve. Every server is
     pinned to one half of the CPUs, wrk and the idle-connection helper to the other half.
  2. Check that every server returns the same body.
  3. wrk at each connection count, the servers taking turns, several rounds (a turn in which the
     hypervisor took CPUs away is run again); per (server, connections): median requests/s,
     median p99 latency, their ratios to each peer within a round, median server CPU time per
     request (utime+stime of the server's process tree before and after each wrk run).
  4. Restart each server and hold N idle keep-alive connections open (each has sent one request and
     read its response); resident memory per connection = (RSS after - RSS before) / N.
  5. The server-bound phase: steps 1 to 3 again with every server on a third of the CPUs (at most
     3) and wrk on the rest, beside the canned-response server (bench/canned_server.cpp; one send
     per response, and 4 KB sends); per server, the median and range of CPU time per request.
  6. The scaling curves, our server beside the canned server (4 KB sends) in the same run: server
     CPU per request against the values a page prints (generated layouts, 10 to 100,000 values),
     against connections (64 to 16,384), and requests/s against server CPUs (1, 2, 4, 8, as the
     machine allows), with the efficiency against the smallest count.
  7. Write the tables, the charts and the targets.

Installs nginx, h2o and wrk with apt-get when they are missing (as root, or through sudo).
Python 3 standard library only. This module reads the options and runs the phases in order; the
other modules of the package do the work (see __init__.py).
"""

import argparse
import os
import resource
import signal
import sys

if __package__ in (None, ""):  # run as `python3 bench/compare`: import the package by its name
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from compare import peers, processes, report  # noqa: E402
import pylib  # noqa: E402  (the package puts tools/ on the path)
from compare.config import (BOUND_SERVERS, CURVE_SERVERS, CURVES, INNER_MARK, LAYOUTS, NOFILE_WANTED,  # noqa: E402
                            REPO, SERVERS, Failure, Run, log)
from compare.idle import idle_helper  # noqa: E402
from compare.phases import render_figures, run_curves, run_layout  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="Load comparison against nginx and h2o.")
    p.add_argument("--quick", action="store_true",
                   help="smoke run: 1 round of 2 s, 2,000 idle connections, fewer curve points")
    p.add_argument("--rounds", type=int, help="rounds of wrk runs (default 7, --quick 1)")
    p.add_argument("--duration", type=int, help="seconds per wrk run (default 3, --quick 2)")
    p.add_argument("--warmup", type=int, help="seconds of warm-up per server and layout "
                   "(default 2, --quick 1)")
    p.add_argument("--connections", default="64,512,4096", help="wrk connection counts (default 64,512,4096)")
    p.add_argument("--idle", type=int, help="idle keep-alive connections (default 10000, --quick 2000)")
    p.add_argument("--layouts", default=",".join(LAYOUTS), help="which layouts (default " + ",".join(LAYOUTS) + ")")
    p.add_argument("--phases", default="render,spread,bound,curves",
                   help="render: the render benchmarks and the render-engine comparison, on one CPU; "
                        "spread: the servers on half the CPUs, wrk on the other half, with the peers and "
                        "the idle connections; bound: the servers on a third of the CPUs (at most 3), wrk "
                        "on the rest, beside the canned-response servers; curves: the scaling curves "
                        "(default render,spread,bound,curves)")
    p.add_argument("--bound-connections", default="64,512",
                   help="wrk connection counts of the server-bound phase (default 64,512)")
    p.add_argument("--bound-rounds", type=int, help="rounds of the server-bound phase (default 5, --quick 1)")
    p.add_argument("--curves", default=",".join(CURVES),
                   help="which curves of the curves phase (default " + ",".join(CURVES) + ")")
    p.add_argument("--curve-values", help="printed values per generated page "
                   "(default 10,100,1000,10000,100000; --quick 10,1000,100000)")
    p.add_argument("--curve-values-connections", type=int, default=64,
                   help="wrk connections of the printed-values curve (default 64)")
    p.add_argument("--curve-connections", help="wrk connection counts of the connections curve "
                   "(default 64,256,1024,4096,16384; --quick 64,1024)")
    p.add_argument("--curve-cpus", help="server CPU counts of the CPU curve (default 1,2,4,8; --quick 1,2)")
    p.add_argument("--curve-cpus-connections", type=int, default=512,
                   help="wrk connections of the CPU curve (default 512)")
    p.add_argument("--curve-layout", default="table",
                   help="the page of the connections and CPU curves (default table)")
    p.add_argument("--curve-rounds", type=int, help="rounds of each curve point (default 3, --quick 1)")
    p.add_argument("--note", default="", help="a sentence on the run's conditions, put in the report")
    p.add_argument("--canned", default=os.path.join(REPO, "build/release/bench/canned_server"),
                   help="the canned-response server (default build/release/bench/canned_server)")
    p.add_argument("--server", default=os.path.join(REPO, "build/release/app/todo-server"),
                   help="our server's binary (default build/release/app/todo-server)")
    p.add_argument("--peers-only", action="store_true",
                   help="leave our server out; the peers serve the layout file's bytes as they are")
    p.add_argument("--out", default=os.path.join(REPO, "docs"),
                   help="folder for performance.md and performance.svg (default docs)")
    p.add_argument("--steal-limit", type=float, default=1.0,
                   help="run a round's turn again when the hypervisor took more CPUs than this "
                        "during any server's run in it (default 1.0)")
    p.add_argument("--retries", type=int, default=2,
                   help="at most this many repeats of one round's turn (default 2)")
    p.add_argument("--nice", type=int, default=-20,
                   help="scheduling priority of the servers, wrk and the helper, when permitted (default -20)")
    p.add_argument("--no-report", action="store_true", help="print the tables only")
    p.add_argument("--no-install", action="store_true", help="never run apt-get")
    p.add_argument("--keep", action="store_true", help="keep the work folder (configs, logs)")
    p.add_argument("--timeout", type=int, help="hard limit for the whole run in seconds "
                   "(default: twice the planned time plus 2 minutes)")
    p.add_argument("--work", help=argparse.SUPPRESS)  # the work folder, made by the outer process
    p.add_argument("--idle-helper", nargs=3, metavar=("PORT", "COUNT", "PATH"), help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.idle_helper:
        return a
    a.rounds = a.rounds or (1 if a.quick else 7)
    a.duration = a.duration or (2 if a.quick else 3)
    a.warmup = a.warmup if a.warmup is not None else (1 if a.quick else 2)
    a.idle = a.idle if a.idle is not None else (2000 if a.quick else 10000)
    a.connections = [int(c) for c in a.connections.split(",") if c]
    a.bound_connections = [int(c) for c in a.bound_connections.split(",") if c]
    a.bound_rounds = a.bound_rounds or (1 if a.quick else 5)
    a.phases = [ph for ph in a.phases.split(",") if ph]
    for ph in a.phases:
        if ph not in ("render", "spread", "bound", "curves"):
            p.error(f"unknown phase {ph!r}")
    a.curves = [c for c in a.curves.split(",") if c]
    for c in a.curves:
        if c not in CURVES:
            p.error(f"unknown curve {c!r}")

    def counts(text, default, quick):
        try:
            values = [int(v) for v in (text or (quick if a.quick else default)).split(",") if v]
        except ValueError:
            p.error(f"not a list of numbers: {text!r}")
        if not values or min(values) < 1:
            p.error(f"counts must be positive: {text!r}")
        return values

    a.curve_values = counts(a.curve_values, "10,100,1000,10000,100000", "10,1000,100000")
    a.curve_connections = counts(a.curve_connections, "64,256,1024,4096,16384", "64,1024")
    a.curve_cpus = counts(a.curve_cpus, "1,2,4,8", "1,2")
    a.curve_rounds = a.curve_rounds or (1 if a.quick else 3)
    if a.curve_layout not in LAYOUTS:
        p.error(f"unknown layout {a.curve_layout!r}")
    a.layouts = [name for name in a.layouts.split(",") if name]
    for name in a.layouts:
        if name not in LAYOUTS:
            p.error(f"unknown layout {name!r}")
    a.servers = [s for s in SERVERS if not (a.peers_only and s == "todo-server")]
    a.bound_servers = [s for s in BOUND_SERVERS if not (a.peers_only and s == "todo-server")]
    if a.peers_only:
        a.phases = [ph for ph in a.phases if ph != "curves"]  # the curves measure our server
    if a.timeout is None:
        a.timeout = 2 * planned_seconds(a) + 120
    return a


def planned_seconds(a):
    """The time the wrk runs and idle phases take, not counting start-ups."""
    total = 0
    if "spread" in a.phases:
        per_layout = len(a.servers) * (a.warmup + len(a.connections) * a.rounds * (a.duration + 0.3))
        idle = len(a.servers) * (3 + a.idle / 4000)
        total += len(a.layouts) * (per_layout + idle)
    if "render" in a.phases:
        total += 60 if a.quick else 150
    if "bound" in a.phases:
        total += len(a.layouts) * len(a.bound_servers) * (
            a.warmup + len(a.bound_connections) * a.bound_rounds * (a.duration + 0.3))
    if "curves" in a.phases:
        point = len(CURVE_SERVERS) * (a.warmup + a.curve_rounds * (a.duration + 0.3))
        per_curve = {"values": len(a.curve_values) * point,
                     "connections": point + len(CURVE_SERVERS) * (len(a.curve_connections) - 1)
                     * a.curve_rounds * (a.duration + 0.3),
                     "cpus": len(a.curve_cpus) * point}
        total += sum(per_curve[c] for c in a.curves)
    return int(total)


def run_outer(args, argv):
    """Outside the namespace: install what is missing, raise the descriptor limit, run again inside."""
    peers.install_missing(not args.no_install)
    if not args.peers_only and not os.access(args.server, os.X_OK):
        raise Failure(f"no server binary at {args.server} (build first: make build)")
    if ("bound" in args.phases or "curves" in args.phases) and not os.access(args.canned, os.X_OK):
        raise Failure(f"no canned-response server at {args.canned} (build first: make build)")
    # The hard limit rises only here, before the user namespace: inside it, it no longer can.
    pylib.raise_nofile(NOFILE_WANTED)
    log(f"planned about {max(1, round(planned_seconds(args) / 60))} min; hard limit {args.timeout} s")
    return processes.run_in_namespace(args, argv)


def run_inner(run):
    """Inside the namespace: the phases in order (render, spread, bound, curves), then the tables
    and the report."""
    args = run.args
    run.load_before = report.load_average()
    pylib.loopback_up()
    for path, value in (("/proc/sys/net/core/somaxconn", "65535"),
                        ("/proc/sys/net/ipv4/tcp_tw_reuse", "1"),
                        ("/proc/sys/net/ipv4/tcp_max_syn_backlog", "65535")):
        try:
            with open(path, "w") as f:
                f.write(value)
        except OSError as e:
            log(f"cannot set {path}: {e}")
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if nofile < max([args.idle] + args.connections) + 256:
        raise Failure(f"the descriptor limit ({nofile}) is too low for {max([args.idle] + args.connections)} "
                      "connections")
    splits = {"spread": processes.cpu_split(), "bound": processes.bound_split()}

    def on_alarm(_s, _f):
        raise Failure(f"time limit of {args.timeout} s reached")

    def on_signal(signum, _f):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGALRM, on_alarm)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    signal.alarm(args.timeout)

    phases = {
        "spread": {"servers": args.servers, "connections": args.connections, "rounds": args.rounds,
                   "idle": args.idle},
        "bound": {"servers": args.bound_servers, "connections": args.bound_connections,
                  "rounds": args.bound_rounds, "idle": 0},
    }
    results, bound, curve_data = [], [], {}
    renders = render_figures(run, splits["spread"][0][-1]) if "render" in args.phases else {}
    try:
        for ph in ("spread", "bound"):
            if ph not in args.phases:
                continue
            run.set_cpus(*splits[ph])
            log(f"{ph}: servers on CPUs {processes.cpu_list(run.server_cpus)}, "
                f"clients on CPUs {processes.cpu_list(run.client_cpus)}")
            done = [run_layout(run, name, os.path.join(args.work, ph), phases[ph]) for name in args.layouts]
            (results if ph == "spread" else bound).extend(done)
        if "curves" in args.phases:
            curve_data = run_curves(run, os.path.join(args.work, "curves"))
    finally:
        processes.stop_all(run)
    run.set_cpus(*splits["spread"])
    run.bound_cpus[:] = splits["bound"]
    machine = report.machine_info(run)
    if results:
        print(report.tables(run, results))
    if bound:
        print(report.bound_tables(run, bound))
    if renders:
        print(report.render_tables(renders))
    if curve_data:
        print(report.curve_tables(run, curve_data))
    if "todo-server" in args.servers:
        print(report.targets_table(report.target_rows(run, results, bound, renders, curve_data)))
    if not args.no_report:
        report.write_report(run, results, bound, renders, machine, args.out, curve_data)
        log(f"wrote {os.path.join(args.out, 'performance.md')} and performance.svg")
    return 0


def main(argv):
    args = parse_args(argv)
    try:
        if args.idle_helper:
            port, count, path = args.idle_helper
            idle_helper(int(port), int(count), path)
            return 0
        if os.environ.get(INNER_MARK) == "1":
            return run_inner(Run(args))
        return run_outer(args, argv)
    except (Failure, OSError) as e:
        log("failed:", e)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

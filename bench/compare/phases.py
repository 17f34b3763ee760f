"""The phases' work: one layout in one phase (the servers started on it, their bodies checked
identical, the wrk rounds, the idle connections), the scaling curves built from such runs, and
the render benchmarks."""

import json
import os
import resource
import shutil
import statistics
import subprocess

import curves
from compare.config import CURVE_SERVERS, PEERS, RENDER_REPETITIONS, REPO, Failure, log
from compare.idle import measure_idle
from compare.peers import fetch, h2o_conf, nginx_conf, start_server
from compare.processes import bound_split, child_setup, cpu_list, stop_server, threads
from compare.report import RENDER_BENCHES, REQUEST_BENCHES, fmt_time
from compare.wrk import run_wrk


def prepare_layout(run, name, work_root):
    rel, _title = run.layouts[name]
    work = os.path.join(work_root, name)
    www = os.path.join(work, "www")
    os.makedirs(www)
    for d in ("nginx-body", "nginx-proxy", "nginx-fastcgi", "nginx-uwsgi", "nginx-scgi", "logs"):
        os.makedirs(os.path.join(work, d))
    shutil.copyfile(os.path.join(REPO, rel), os.path.join(work, "layout.html"))
    workers = len(run.server_cpus)
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(nginx_conf(work, www, workers, run.server_cpus))
    with open(os.path.join(work, "h2o.conf"), "w") as f:
        f.write(h2o_conf(work, www, workers))
    return work, www


def run_layout(run, name, work_root, phase):
    """One layout in one phase (which servers, connection counts, rounds, idle connections)."""
    servers, connections, rounds = phase["servers"], phase["connections"], phase["rounds"]
    work, www = prepare_layout(run, name, work_root)
    info = {"layout": name, "file": run.layouts[name][0]}

    # The page our server sends becomes the peers' static file.
    procs = {}
    if "todo-server" in servers:
        proc, port = start_server(run, "todo-server", work, work, run.server_cpus)
        procs["todo-server"] = (proc, port)
        ours = fetch(port)
        again = fetch(port)
        if ours.status != 200:
            raise Failure(f"todo-server answered {ours.status} for {name}")
        if again.body != ours.body:
            raise Failure(f"todo-server sent two different bodies for {name}")
        body, raw = ours.body, ours.raw
    else:
        with open(os.path.join(work, "layout.html"), "rb") as f:
            body = f.read()
        raw = (f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n"
               "Content-Type: text/html; charset=utf-8\r\n\r\n").encode() + body
    with open(os.path.join(www, "index.html"), "wb") as f:
        f.write(body)
    # The canned servers send our server's whole response (head and framing included) as it is.
    with open(os.path.join(work, "response"), "wb") as f:
        f.write(raw)
    info["body_bytes"] = len(body)
    info["unrendered"] = b"{{" in body

    for other in servers:
        if other != "todo-server":
            procs[other] = start_server(run, other, work, work, run.server_cpus)
    info["responses"] = {}
    for server, (proc, port) in procs.items():
        r = fetch(port)
        if r.status != 200 or r.body != body:
            raise Failure(f"{server} does not return the same body for {name}: status {r.status}, "
                          f"{len(r.body)} bytes against {len(body)}")
        info["responses"][server] = {"framing": r.framing, "head_bytes": len(r.head),
                                     "content_type": r.fields.get("content-type", "")}
    log(f"{name}: {len(body)} bytes, identical from " + ", ".join(procs))

    # Warm-up, then rounds; within a round each connection count, the servers taking turns and
    # the order rotating from round to round.
    for server in servers:
        proc, port = procs[server]
        if run.args.warmup:
            run_wrk(run, port, 512, run.args.warmup, proc)
    info["threads"] = {server: threads(procs[server][0].pid) for server in servers}
    samples = {(s, c): [] for s in servers for c in connections}
    repeats = 0
    for r in range(rounds):
        order = servers[r % len(servers):] + servers[:r % len(servers)]
        for conns in connections:
            # The servers of a turn are compared with each other, so a turn in which the
            # hypervisor took CPUs away from some of them is run again (a bounded number of times).
            for attempt in range(run.args.retries + 1):
                turn = {}
                for server in order:
                    proc, port = procs[server]
                    res = run_wrk(run, port, conns, run.args.duration, proc)
                    turn[server] = res
                    log(f"{name} round {r + 1}/{rounds} {conns:5d} conns {server:12s} "
                        f"{res['rps']:12,.0f} req/s  p99 {fmt_time(res['p99'])}  "
                        f"cpu {res['cpu_per_request'] * 1e6:.2f} us/req  errors {res['errors']}  "
                        f"(other load {res['other_cpus']:.1f} CPUs, steal {res['steal_cpus']:.1f})")
                steal = max(res["steal_cpus"] for res in turn.values())
                if steal <= run.args.steal_limit or attempt == run.args.retries:
                    break
                repeats += 1
                log(f"{name} round {r + 1}: the hypervisor took {steal:.1f} CPUs, running the turn again")
            for server, res in turn.items():
                samples[(server, conns)].append(res)
    for proc, _port in procs.values():
        stop_server(run, proc)

    every = [one for runs in samples.values() for one in runs]
    info["other_cpus"] = statistics.median(one["other_cpus"] for one in every)
    info["steal_cpus"] = statistics.median(one["steal_cpus"] for one in every)
    info["repeats"] = repeats
    # The ratio to the best peer is taken within each round (runs minutes apart drift on a virtual
    # machine; the servers of one round ran seconds apart), then its median over the rounds.
    info["load"] = {}

    def vs_peers(runs, conns, key):
        """The median over the rounds of runs[r][key] divided by every other server's in round r."""
        return {p: statistics.median(one[key] / samples[(p, conns)][r][key] for r, one in enumerate(runs))
                for p in servers}

    for (server, conns), runs in samples.items():
        ratios = []
        for r, one in enumerate(runs):
            best = max((samples[(p, conns)][r]["rps"] for p in PEERS if p in servers), default=0)
            ratios.append(one["rps"] / best if best else float("nan"))
        info["load"].setdefault(server, {})[conns] = {
            "rps": statistics.median(x["rps"] for x in runs),
            "rps_min": min(x["rps"] for x in runs),
            "rps_max": max(x["rps"] for x in runs),
            "vs_best_peer": statistics.median(ratios),
            "vs": vs_peers(runs, conns, "rps"),
            "p99": statistics.median(x["p99"] for x in runs),
            "p99_vs": vs_peers(runs, conns, "p99"),
            "cpu_per_request": statistics.median(x["cpu_per_request"] for x in runs),
            "cpu_min": min(x["cpu_per_request"] for x in runs),
            "cpu_max": max(x["cpu_per_request"] for x in runs),
            "user_per_request": statistics.median(x["user_per_request"] for x in runs),
            "cpu_vs": vs_peers(runs, conns, "cpu_per_request"),
            "bytes_per_response": statistics.median(x["bytes"] / x["requests"] for x in runs if x["requests"]),
            "errors": sum(x["errors"] for x in runs),
            "runs": len(runs),
        }

    info["idle"] = {}
    if phase["idle"]:
        for server in servers:
            m = measure_idle(run, server, work, work, phase["idle"])
            info["idle"][server] = m
            log(f"{name} idle {server:12s} {m['open']} open, {m['alive']} still open, "
                f"{m['per_conn']:.0f} bytes per connection")
    return info


def curve_phase(run, connections):
    return {"servers": CURVE_SERVERS, "connections": connections, "rounds": run.args.curve_rounds, "idle": 0}


def run_curves(run, work_root):
    """Each curve's points, our server and the canned one measured side by side at each:
    {"values": ..., "connections": ..., "cpus": ...}, each point run_layout's info."""
    out = {}
    split = bound_split()
    os.makedirs(work_root, exist_ok=True)
    if "values" in run.args.curves:
        run.set_cpus(*split)
        log(f"curve of printed values: servers on CPUs {cpu_list(run.server_cpus)}")
        points = []
        for wanted in run.args.curve_values:
            text, printed = curves.values_layout(wanted)
            name = f"values-{wanted}"
            path = os.path.join(work_root, f"{name}.html")
            with open(path, "w") as f:
                f.write(text)
            run.layouts[name] = (path, f"{printed:,} printed values")
            info = run_layout(run, name, os.path.join(work_root, "values"),
                              curve_phase(run, [run.args.curve_values_connections]))
            info["values"] = printed
            points.append(info)
        out["values"] = {"points": points, "cpus": split, "connections": run.args.curve_values_connections}
    if "connections" in run.args.curves:
        run.set_cpus(*split)
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        # Every connection is a descriptor in wrk and one in the server; keep some for the rest.
        usable = [c for c in run.args.curve_connections if c + 256 <= nofile]
        left_out = [c for c in run.args.curve_connections if c not in usable]
        if left_out:
            log(f"connections curve: {left_out} left out, the descriptor limit is {nofile}")
        info = None
        if usable:
            log(f"curve of connections: servers on CPUs {cpu_list(run.server_cpus)}")
            info = run_layout(run, run.args.curve_layout, os.path.join(work_root, "connections"),
                              curve_phase(run, usable))
        out["connections"] = {"info": info, "counts": usable, "left_out": left_out, "cpus": split,
                              "nofile": nofile}
    if "cpus" in run.args.curves:
        counts, sets, client, left_out = curves.scaling_split(os.sched_getaffinity(0), run.args.curve_cpus)
        if left_out:
            log(f"CPU curve: {left_out} server CPUs left out, the machine has {len(os.sched_getaffinity(0))}")
        points = []
        for n in counts:
            run.set_cpus(sets[n], client)
            log(f"curve of CPUs: servers on CPUs {cpu_list(run.server_cpus)}, clients on {cpu_list(run.client_cpus)}")
            info = run_layout(run, run.args.curve_layout, os.path.join(work_root, f"cpus-{n}"),
                              curve_phase(run, [run.args.curve_cpus_connections]))
            info["cpus"] = n
            points.append(info)
        c = run.args.curve_cpus_connections
        eff = {s: curves.efficiency({p["cpus"]: p["load"][s][c]["rps"] for p in points}) for s in CURVE_SERVERS}
        out["cpus"] = {"points": points, "counts": counts, "left_out": left_out, "client": client,
                       "efficiency": eff, "machine_cpus": len(os.sched_getaffinity(0))}
    return out


def run_gbench(run, binary, cpu):
    """Every benchmark of a Google Benchmark binary, repetitions interleaved at random, on one CPU:
    {name: [(cpu seconds per iteration, counters) per repetition]}."""
    if not os.access(binary, os.X_OK):
        log(f"no {binary}: left out")
        return {}
    reps = 2 if run.args.quick else RENDER_REPETITIONS
    cmd = ["taskset", "-c", str(cpu), binary, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
           "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={0.05 if run.args.quick else 0.2}"]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=600, preexec_fn=child_setup(run.args.nice),
                          cwd=REPO)
    if done.returncode != 0:
        raise Failure(f"{binary} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    runs = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            raise Failure(f"{b['name']}: {b.get('error_message')}")
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        runs.setdefault(b["name"], []).append((b["cpu_time"] * scale, b))
    return runs


def render_figures(run, cpu):
    """The render benchmarks and the render-engine comparison, on one CPU of the servers' set."""
    log(f"render benchmarks on CPU {cpu}")
    figures = {"render": {}, "engines": {}, "engines_vs": {}, "requests": {}, "cpu": cpu}
    build = os.path.dirname(run.args.canned)
    for name, runs in run_gbench(run, os.path.join(build, "render_bench"), cpu).items():
        if name in RENDER_BENCHES:
            per_value = [t / b["values_per_render"] for t, b in runs if b.get("values_per_render")]
            figures["render"][name] = {
                "time": statistics.median(t for t, _ in runs),
                "per_value": statistics.median(per_value) if per_value else None,
                "values": runs[0][1].get("values_per_render"),
                "bytes": runs[0][1].get("bytes_per_render"),
                "allocs": statistics.median(b.get("allocs_per_render", float("nan")) for _, b in runs),
            }
    for name, runs in run_gbench(run, os.path.join(build, "connection_bench"), cpu).items():
        if name in REQUEST_BENCHES:
            figures["requests"][name] = max(b.get("allocs_per_request", float("nan")) for _, b in runs)
    engines = run_gbench(run, os.path.join(build, "engine_bench"), cpu)
    ours = engines.get("BM_TableOurs")
    for name, runs in engines.items():
        figures["engines"][name] = {"time": statistics.median(t for t, _ in runs),
                                    "per_value": statistics.median(b["time_per_value"] for _, b in runs),
                                    "time_min": min(t for t, _ in runs), "time_max": max(t for t, _ in runs),
                                    "bytes": runs[0][1].get("bytes_per_render")}
        if ours and name != "BM_TableOurs":
            # Repetition r of every benchmark ran in the same shuffled pass over them.
            figures["engines_vs"][name] = statistics.median(t / o for (t, _), (o, _) in zip(runs, ours))
    return figures

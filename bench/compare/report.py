"""The comparison's report: the tables printed at the end of a run, the targets checked against
its medians, the bar chart and the curves' charts (drawn by bench/curves.py), and
docs/performance.md, which keeps any section added by hand."""

import datetime
import os
import platform
import resource
import subprocess

import curves
from compare.config import CURVE_SERVERS, RENDER_REPETITIONS, REPO
from compare.processes import cpu_list


CURVE_COLORS = {"todo-server": "#d1495b", "canned-4k": "#00798c"}
CURVE_NAMES = {"todo-server": "todo-server", "canned-4k": "canned, 4 KB sends"}
CURVE_FILES = {"values": "curve-values.svg", "values-per-value": "curve-values-per-value.svg",
               "connections": "curve-connections.svg", "cpus": "curve-cpus.svg"}


def fmt_seconds_tick(v):
    return fmt_time(v) if v >= 1e-6 or v == 0 else f"{v * 1e9:g} ns"


def curve_charts(run, data, date):
    """{file name: SVG text} for the curves in `data`."""
    charts = {}
    if "values" in data and data["values"]["points"]:
        d = data["values"]
        pts = d["points"]
        c = d["connections"]
        sub = f"{date}; servers on {len(d['cpus'][0])} CPUs, wrk on {len(d['cpus'][1])}, {c} connections; medians"
        charts[CURVE_FILES["values"]] = curves.line_chart(
            "Server CPU per request against printed values (lower is better)", sub,
            "printed values per page", "CPU per request",
            [(CURVE_NAMES[s], CURVE_COLORS[s], [(p["values"], p["load"][s][c]["cpu_per_request"]) for p in pts],
              s != "todo-server") for s in CURVE_SERVERS],
            x_log=True, y_log=True, y_fmt=fmt_seconds_tick)
        charts[CURVE_FILES["values-per-value"]] = curves.line_chart(
            "Server CPU per printed value (flat is the goal)", sub, "printed values per page",
            "CPU per printed value",
            [("todo-server", CURVE_COLORS["todo-server"],
              [(p["values"], p["load"]["todo-server"][c]["cpu_per_request"] / p["values"]) for p in pts], False),
             ("todo-server less canned, 4 KB sends", "#edae49",
              [(p["values"], values_excess(p, c)) for p in pts], False)],
            x_log=True, y_log=True, y_fmt=fmt_seconds_tick)
    conn = data.get("connections")
    if conn and conn["info"]:
        info = conn["info"]
        sub = (f"{date}; {run.layouts[info['layout']][1]}; servers on {len(conn['cpus'][0])} CPUs, "
               f"wrk on {len(conn['cpus'][1])}; medians")
        charts[CURVE_FILES["connections"]] = curves.line_chart(
            "Server CPU per request against connections (lower is better)", sub, "connections",
            "CPU per request",
            [(CURVE_NAMES[s], CURVE_COLORS[s], [(n, info["load"][s][n]["cpu_per_request"]) for n in conn["counts"]],
              s != "todo-server") for s in CURVE_SERVERS],
            x_log=True, x_ticks=conn["counts"], x_fmt=lambda v: f"{v:,.0f}", y_fmt=fmt_seconds_tick)
    cpus = data.get("cpus")
    if cpus and cpus["points"]:
        c = run.args.curve_cpus_connections
        pts = cpus["points"]
        base = pts[0]
        series = [(CURVE_NAMES[s], CURVE_COLORS[s], [(p["cpus"], p["load"][s][c]["rps"]) for p in pts],
                   s != "todo-server") for s in CURVE_SERVERS]
        series.append(("todo-server, perfect scaling", "#bbbbbb",
                       [(p["cpus"], base["load"]["todo-server"][c]["rps"] * p["cpus"] / base["cpus"]) for p in pts],
                       True))
        sub = (f"{date}; {run.layouts[base['layout']][1]}; wrk on {len(cpus['client'])} CPUs, {c} connections; "
               "medians")
        charts[CURVE_FILES["cpus"]] = curves.line_chart(
            "Requests per second against server CPUs (higher is better)", sub, "server CPUs", "requests/s",
            series, x_log=True, x_ticks=cpus["counts"])
    return charts


def values_excess(point, conns):
    """Our server's CPU per request above the canned server's, per printed value."""
    load = point["load"]
    return (load["todo-server"][conns]["cpu_per_request"] - load["canned-4k"][conns]["cpu_per_request"]) \
        / point["values"]


def fmt_small(seconds):
    if seconds != seconds:
        return "n/a"
    return f"{seconds * 1e9:.1f} ns" if abs(seconds) < 1e-6 else fmt_us(seconds)


def curve_tables(run, data):
    out = []
    if "values" in data and data["values"]["points"]:
        d = data["values"]
        c = d["connections"]
        out.append("### Server CPU per request against printed values\n")
        out.append(f"![CPU per request against printed values]({CURVE_FILES['values']})\n"
                   f"![CPU per printed value]({CURVE_FILES['values-per-value']})\n")
        out.append(f"Generated pages (a table whose rows print an attribute value, a text and a boolean, "
                   f"and test the boolean, from nested ranges over the three items), {c} connections. "
                   "\"less canned, per value\" is our server's CPU per request above the canned server's, "
                   "divided by the printed values: the render's part; on a page of a few hundred bytes it "
                   "is within the noise and can come out below zero (the chart leaves such a point out).\n")
        out.append("| printed values | body bytes | **todo-server** | canned, 4 KB sends | ÷ canned | "
                   "todo-server per value | less canned, per value | todo-server requests/s | canned requests/s |")
        out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for p in d["points"]:
            ours, canned = p["load"]["todo-server"][c], p["load"]["canned-4k"][c]
            out.append(f"| {p['values']:,} | {p['body_bytes']:,} | {fmt_us(ours['cpu_per_request'])} | "
                       f"{fmt_us(canned['cpu_per_request'])} | {ours['cpu_vs']['canned-4k']:.2f} | "
                       f"{fmt_small(ours['cpu_per_request'] / p['values'])} | {fmt_small(values_excess(p, c))} | "
                       f"{ours['rps']:,.0f} | {canned['rps']:,.0f} |")
        big = [p for p in d["points"] if p["values"] >= 1000]
        if len(big) >= 2:
            per = [values_excess(p, c) for p in big]
            out.append(f"\nFrom {big[0]['values']:,} to {big[-1]['values']:,} printed values the cost per value "
                       f"above the canned server runs from {fmt_small(min(per))} to {fmt_small(max(per))} "
                       f"(highest ÷ lowest {max(per) / min(per) if min(per) > 0 else float('nan'):.2f}).")
        out.append("")
    conn = data.get("connections")
    if conn:
        out.append("### Server CPU per request against connections\n")
        if conn["info"]:
            info = conn["info"]
            out.append(f"![CPU per request against connections]({CURVE_FILES['connections']})\n")
            out.append(f"{run.layouts[info['layout']][1]} (`{info['file']}`, {info['body_bytes']:,} bytes).\n")
            out.append("| connections | **todo-server** | canned, 4 KB sends | ÷ canned | todo-server requests/s | "
                       "canned requests/s | todo-server p99 | canned p99 | errors (ours, canned) |")
            out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
            for n in conn["counts"]:
                ours, canned = info["load"]["todo-server"][n], info["load"]["canned-4k"][n]
                out.append(f"| {n:,} | {fmt_us(ours['cpu_per_request'])} | {fmt_us(canned['cpu_per_request'])} | "
                           f"{ours['cpu_vs']['canned-4k']:.2f} | {ours['rps']:,.0f} | {canned['rps']:,.0f} | "
                           f"{fmt_time(ours['p99'])} | {fmt_time(canned['p99'])} | {ours['errors']}, {canned['errors']} |")
        if conn["left_out"]:
            out.append(f"\nLeft out: {', '.join(f'{n:,}' for n in conn['left_out'])} connections (the descriptor "
                       f"limit is {conn['nofile']:,}, and each connection takes one in wrk and one in the server).")
        out.append("")
    cpus = data.get("cpus")
    if cpus:
        c = run.args.curve_cpus_connections
        out.append("### Requests per second against server CPUs\n")
        if cpus["points"]:
            out.append(f"![requests/s against server CPUs]({CURVE_FILES['cpus']})\n")
            base = cpus["points"][0]
            out.append(f"{run.layouts[base['layout']][1]}, {c} connections; the servers on the first n CPUs, wrk on "
                       f"CPUs {cpu_list(cpus['client'])} ({len(cpus['client'])}) at every count. Efficiency: "
                       f"requests/s per CPU divided by that at {base['cpus']} CPU{'s' if base['cpus'] > 1 else ''}. "
                       "\"CPUs busy\" is our server's requests/s times its CPU per request: below the CPUs it "
                       "has, something else (wrk, or the machine's other load, in the last column) held the "
                       "rate back, and the efficiency by requests/s understates the server's.\n")
            out.append("| server CPUs | **todo-server** requests/s | efficiency | todo-server CPUs busy | "
                       "canned requests/s | efficiency | todo-server CPU per request | canned CPU per request | "
                       "other load |")
            out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
            for p in cpus["points"]:
                n = p["cpus"]
                ours, canned = p["load"]["todo-server"][c], p["load"]["canned-4k"][c]
                out.append(f"| {n} | {ours['rps']:,.0f} | {cpus['efficiency']['todo-server'][n]:.2f} | "
                           f"{ours['rps'] * ours['cpu_per_request']:.1f} | "
                           f"{canned['rps']:,.0f} | {cpus['efficiency']['canned-4k'][n]:.2f} | "
                           f"{fmt_us(ours['cpu_per_request'])} | {fmt_us(canned['cpu_per_request'])} | "
                           f"{p.get('other_cpus', float('nan')):.1f} CPUs |")
        if cpus["left_out"]:
            out.append(f"\nLeft out: {', '.join(str(n) for n in cpus['left_out'])} server CPUs: the machine gives "
                       f"this run {cpus['machine_cpus']} CPUs, and wrk keeps at least two and at least half as many "
                       "as the servers.")
        out.append("")
    return "\n".join(out)


def curves_section(run, data, date):
    if not data:
        return ""
    split = data.get("values", data.get("connections", {})).get("cpus")
    where = (f"each server in turn on CPUs {cpu_list(split[0])} ({len(split[0])}) and wrk on CPUs "
             f"{cpu_list(split[1])} ({len(split[1])}) for the first two curves, " if split else "")
    return f"""## Scaling curves

Our server beside the canned-response server sending its bytes in 4 KB sends (as our server's
buffers do), measured in the same run on {date}: {where}{run.args.curve_rounds} round{"s" if run.args.curve_rounds > 1 else ""} of {run.args.duration} s per
server and point, the two taking turns. Each cell is a median over the rounds; "÷ canned" is the
median of the per-round ratios. CPU is the user plus system time of the server's processes
divided by the requests served.

{curve_tables(run, data)}"""


def fmt_time(seconds):
    if seconds != seconds:
        return "n/a"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def cpus_text(n):
    return f"{n:g} CPU" + ("" if n == 1 else "s")


def fmt_bytes(n):
    return f"{n / (1 << 20):.1f} MiB"


def ratio_to_best_peer(load, server, conns):
    return load[server][conns]["vs_best_peer"]


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def machine_info(run):
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def version(cmd):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"

    rev = "?"
    try:
        rev = subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"], capture_output=True,
                             text=True, timeout=10).stdout.strip() or "?"
    except OSError:
        pass
    return {
        "cores": os.cpu_count(),
        "model": model,
        "kernel": platform.release(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nginx": version(["nginx", "-v"]).replace("nginx version: nginx/", ""),
        "h2o": version(["h2o", "-v"]).replace("h2o version ", ""),
        "wrk": version(["wrk", "-v"]).split(" [")[0].replace("wrk ", ""),
        "revision": rev,
        "load_before": run.load_before,
    }


def tables(run, results):
    out = []
    for info in results:
        title = run.layouts[info["layout"]][1]
        ours = info["responses"].get("todo-server")
        framing = f"our server: {ours['framing']}" if ours else "layout file as it is"
        out.append(f"### {title}: `{info['file']}`, {info['body_bytes']:,} body bytes ({framing})\n")
        if info["unrendered"]:
            out.append("The body still holds the layout's `{{ }}` actions: the server sent the layout as it is.\n")
        out.append(f"Other load while wrk ran (median over the runs): {info['other_cpus']:.1f} CPUs busy "
                   f"outside the measured processes, {info['steal_cpus']:.1f} CPUs taken by the hypervisor; "
                   f"{info['repeats']} turn{'' if info['repeats'] == 1 else 's'} run again because the hypervisor "
                   f"took more than {cpus_text(run.args.steal_limit)}.\n")
        out.append("| connections | server | requests/s | range over rounds | × best peer | p99 latency "
                   "| server CPU per request | bytes per response | errors |")
        out.append("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
        for conns in run.args.connections:
            for server in run.args.servers:
                m = info["load"][server][conns]
                name = f"**{server}**" if server == "todo-server" else server
                out.append(f"| {conns:,} | {name} | {m['rps']:,.0f} | {fmt_rps(m['rps_min'])}–{fmt_rps(m['rps_max'])} | "
                           f"{ratio_to_best_peer(info['load'], server, conns):.2f} | {fmt_time(m['p99'])} | "
                           f"{m['cpu_per_request'] * 1e6:.2f} µs | {m['bytes_per_response']:,.0f} | {m['errors']} |")
        out.append("")
    if any(info["idle"] for info in results):
        out.append(f"### {run.args.idle:,} idle keep-alive connections\n")
        out.append("| page | server | RSS before | RSS after | bytes per connection | still open |")
        out.append("|---|---|---:|---:|---:|---:|")
        for info in results:
            for server, m in info["idle"].items():
                name = f"**{server}**" if server == "todo-server" else server
                out.append(f"| {run.layouts[info['layout']][1]} | {name} | {fmt_bytes(m['before'])} | "
                           f"{fmt_bytes(m['after'])} | {m['per_conn']:,.0f} | {m['alive']:,} of {m['open']:,} |")
        out.append("")
    return "\n".join(out)


def fmt_us(seconds):
    return f"{seconds * 1e6:.2f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.2f} ms"
BOUND_NAMES = {"todo-server": "todo-server", "canned-one": "canned, one send",
               "canned-4k": "canned, 4 KB sends", "h2o": "h2o", "nginx": "nginx"}


def bound_tables(run, bound):
    """The server-bound phase: server CPU time per request for every server, and its ratios."""
    servers, conns_list = run.args.bound_servers, run.args.bound_connections
    out = []
    ours = "todo-server" in servers
    head = ["page", "connections"]
    for server in servers:
        head.append(f"**{server}**" if server == "todo-server" else BOUND_NAMES[server])
        if server == "todo-server":
            head.append("of it in user space")
    if ours:
        head += [f"÷ {BOUND_NAMES[o]}" for o in servers if o != "todo-server"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|---|" + "---:|" * (len(head) - 1))
    for info in bound:
        load = info["load"]
        for conns in conns_list:
            row = [f"{run.layouts[info['layout']][1]} ({info['body_bytes']:,} B)", f"{conns:,}"]
            for server in servers:
                m = load[server][conns]
                row.append(f"{fmt_us(m['cpu_per_request'])} ({m['cpu_min'] * 1e6:.2f}–{m['cpu_max'] * 1e6:.2f})")
                if server == "todo-server":
                    row.append(fmt_us(m["user_per_request"]))
            if ours:
                row += [f"{load['todo-server'][conns]['cpu_vs'][o]:.2f}" for o in servers if o != "todo-server"]
            out.append("| " + " | ".join(row) + " |")
    out.append("")
    out.append("| page | connections | server | requests/s | range over rounds | p99 latency | errors |")
    out.append("|---|---:|---|---:|---:|---:|---:|")
    for info in bound:
        for conns in conns_list:
            for server in servers:
                m = info["load"][server][conns]
                name = f"**{server}**" if server == "todo-server" else BOUND_NAMES[server]
                out.append(f"| {run.layouts[info['layout']][1]} | {conns:,} | {name} | {m['rps']:,.0f} | "
                           f"{fmt_rps(m['rps_min'])}–{fmt_rps(m['rps_max'])} | {fmt_time(m['p99'])} | {m['errors']} |")
    out.append("")
    return "\n".join(out)


def target_rows(run, results, bound=(), renders=None, curve_data=None):
    """The targets set for the server, checked against this run's medians: [(target, measured,
    met)], met None when this run did not measure it."""
    rows = []
    by_bound = {info["layout"]: info for info in bound}
    renders = renders or {}
    curve_data = curve_data or {}

    def bound_ratio(layout, other, goal, what):
        info = by_bound.get(layout)
        for c in (64, 512):
            target = f"{what}, server-bound, {c} connections: CPU per request ≤ {goal:.2f}× {BOUND_NAMES[other]}"
            if not info or c not in info["load"].get("todo-server", {}) or other not in info["load"]:
                rows.append((target, "not measured in this run", None))
                continue
            m = info["load"]["todo-server"][c]
            ratio = m["cpu_vs"][other]
            rows.append((target, f"{ratio:.2f}× (medians {fmt_us(m['cpu_per_request'])} and "
                                 f"{fmt_us(info['load'][other][c]['cpu_per_request'])})", ratio <= goal))

    bound_ratio("table", "canned-4k", 1.6, "Table page")
    for name, goal in (("BM_RenderTableLayout", 8e-9), ("BM_RenderTableUrlsLayout", 16e-9)):
        target = f"{RENDER_BENCHES[name]}, render_bench: ≤ {goal * 1e9:g} ns per printed value"
        m = renders.get("render", {}).get(name)
        if m and m.get("per_value"):
            rows.append((target, f"{m['per_value'] * 1e9:.1f} ns", m["per_value"] <= goal))
        else:
            rows.append((target, "not measured in this run", None))
    ratio = renders.get("engines_vs", {}).get("BM_TableCtemplateExpandOnly")
    target = f"table page: {ENGINE_NAMES['BM_TableCtemplateExpandOnly']} takes ≥ 4× our render's time"
    rows.append((target, f"{ratio:.2f}×", ratio >= 4.0) if ratio else (target, "not measured in this run", None))
    bound_ratio("example", "canned-one", 1.10, "Example page")
    bound_ratio("example", "h2o", 0.80, "Example page")

    cpus = curve_data.get("cpus")
    target = "CPU scaling: requests/s efficiency ≥ 0.9 at 8 server CPUs against 1"
    if cpus and cpus["points"]:
        eff = cpus["efficiency"]["todo-server"]
        top, base = max(eff), min(eff)
        if top == 8 and base == 1:
            busy = ""
            at8 = next((p for p in cpus["points"] if p.get("cpus") == 8), None)
            if at8:
                m = at8["load"]["todo-server"][run.args.curve_cpus_connections]
                busy = f" (the server kept {m['rps'] * m['cpu_per_request']:.1f} of its 8 CPUs busy)"
            rows.append((target, f"{eff[8]:.2f}{busy}", eff[8] >= 0.9))
        else:
            why = (f"the machine gives this run {cpus['machine_cpus']} CPUs" if 8 in cpus["left_out"]
                   else "not asked for in this run")
            rows.append((target, f"{eff[top]:.2f} at {top} CPUs against {base} (8 against 1 not measured: "
                                 f"{why})", None))
    else:
        rows.append((target, "not measured in this run", None))

    target = "heap allocations per request (connection_bench, every page): 0"
    allocs = renders.get("requests", {})
    if allocs:
        rows.append((target, ", ".join(f"{REQUEST_BENCHES[n]} {a:g}" for n, a in allocs.items()),
                     all(a == 0 for a in allocs.values())))
    else:
        rows.append((target, "not measured in this run", None))

    target = "10,000 idle connections: ≤ 256 bytes each"
    idle = [(info, info["idle"]["todo-server"]) for info in results if "todo-server" in info.get("idle", {})]
    if idle:
        worst_info, worst = max(idle, key=lambda pair: pair[1]["per_conn"])
        measured = f"{worst['per_conn']:,.0f} bytes ({run.layouts[worst_info['layout']][1]}, the highest of the pages)"
        if run.args.idle >= 10000:
            rows.append((target, measured, worst["per_conn"] <= 256))
        else:
            rows.append((target, f"{measured} with only {run.args.idle:,} connections", None))
    else:
        rows.append((target, "not measured in this run", None))
    return rows


def targets_table(rows):
    if not rows:
        return ""
    out = ["| target | measured | met? |", "|---|---|---|"]
    for target, measured, met in rows:
        out.append(f"| {target} | {measured} | {'–' if met is None else 'yes' if met else '**no**'} |")
    return "\n".join(out) + "\n"
RENDER_BENCHES = {
    "BM_RenderExampleLayout": "example page (`bench/layouts/example.html`)",
    "BM_RenderLargeLayout": "20 KB page (`bench/layouts/large.html`)",
    "BM_RenderTableLayout": "table page (`bench/layouts/table.html`)",
    "BM_RenderTableUrlsLayout": "table page with URLs and scripts (`bench/layouts/table_urls.html`)",
}
ENGINE_NAMES = {
    "BM_TableOurs": "**todo-server**",
    "BM_TableCtemplate": "ctemplate, auto-escape for HTML, dictionary built per render",
    "BM_TableCtemplateExpandOnly": "ctemplate, the expansion alone (dictionary built ahead)",
    "BM_TableMustache": "mustache, data built per render",
    "BM_TableMustacheRenderOnly": "mustache, the render alone (data built ahead)",
}
REQUEST_BENCHES = {
    "BM_RequestExamplePage": "example page",
    "BM_RequestLargePage": "20 KB page",
    "BM_RequestTablePage": "table page",
}


def render_tables(renders):
    out = []
    if renders["render"]:
        out.append("| layout | time per render | printed values | per printed value | bytes out | heap allocations |")
        out.append("|---|---:|---:|---:|---:|---:|")
        for name, title in RENDER_BENCHES.items():
            m = renders["render"].get(name)
            if not m:
                continue
            values = f"{m['values']:,.0f}" if m["values"] else "–"
            per = f"{m['per_value'] * 1e9:.1f} ns" if m["per_value"] else "–"
            out.append(f"| {title} | {fmt_us(m['time'])} | {values} | {per} | {m['bytes']:,.0f} | {m['allocs']:g} |")
        out.append("")
    if renders.get("requests"):
        out.append("Whole requests through the connection loop (`connection_bench`: the head reader, the "
                   "route, the render into the response writer, the write buffer), the most heap "
                   "allocations per request over the repetitions: "
                   + "; ".join(f"{REQUEST_BENCHES[n]} {a:g}" for n, a in renders["requests"].items()) + ".\n")
    if renders["engines"]:
        out.append("| engine | time per render | range over repetitions | per printed value | × ours |")
        out.append("|---|---:|---:|---:|---:|")
        for name, title in ENGINE_NAMES.items():
            m = renders["engines"].get(name)
            if not m:
                continue
            vs = f"{renders['engines_vs'][name]:.2f}" if name in renders["engines_vs"] else "1.00"
            out.append(f"| {title} | {fmt_us(m['time'])} | {m['time_min'] * 1e6:.1f}–{m['time_max'] * 1e6:.1f} µs | "
                       f"{m['per_value'] * 1e9:.1f} ns | {vs} |")
        out.append("")
    return "\n".join(out)


def render_section(run, renders):
    if not renders:
        return ""
    return f"""## Rendering

`build/release/bench/render_bench` and `engine_bench` on CPU {renders['cpu']}, {2 if run.args.quick else RENDER_REPETITIONS} repetitions of
each benchmark, the repetitions of all benchmarks of one binary shuffled together; medians. A render
goes through the escaping analysis's result into an output that drops the bytes (render_bench) or
appends them to a string (engine_bench); "per printed value" divides the time per render by the
number of values the layout prints.

{render_tables(renders)}
The engine comparison renders the table page (four nested loops over the three items: 1,259
values in text and attribute values, 18 KB) from the page record. ctemplate
(`bench/layouts/table.tpl`, its auto-escape mode for HTML) and mustache
(`bench/layouts/table.mustache`, which escapes every value for HTML) take their values from a
dictionary of the data; a server builds it for every request, so the first figure of each counts
building it, the second the expansion alone. Every engine's page is checked byte for byte against
ours before the timing. "× ours" is the median over the repetitions of the engine's time divided by
ours in the same repetition.
"""


def bound_section(run, bound, machine):
    if not bound:
        return ""
    servers, clients = run.bound_cpus
    return f"""## Server-bound: CPU time per request

The server limits the rate here: each server in turn on CPUs {cpu_list(servers)} ({len(servers)}), wrk on
CPUs {cpu_list(clients)} ({len(clients)} threads), {run.args.bound_rounds} round{"s" if run.args.bound_rounds > 1 else ""} of {run.args.duration} s per server and connection count,
the order rotating each round. Beside h2o and nginx run two canned-response servers of ours
(`bench/canned_server.cpp`): they answer each request head with our server's response for the
page, byte for byte, with no parsing and no rendering, once in one send and once in sends of
4 KB with `MSG_MORE` (as our server's buffers send a long page). They are the limit: what the
kernel, the loopback and an event loop cost alone. Each cell is the median over the rounds of the
server's user plus system time per request served (lowest and highest round in brackets); the
"÷" columns are the medians of our server's per-round ratio to that server's.

{bound_tables(run, bound)}
"""
# The report's sections this script writes; any other "## " section of the earlier report (one
# added by hand) is kept, before the peers' set-up. "Goals" is the earlier name of "Targets".
OWN_SECTIONS = ("Results", "Server-bound: CPU time per request", "Rendering", "Scaling curves", "Targets",
                "Goals", "What limits the 20 KB page", "Where the example page's time goes",
                "How the peers are set up")


def write_report(run, results, bound, renders, machine, out_dir, curve_data=None):
    os.makedirs(out_dir, exist_ok=True)
    if results:
        with open(os.path.join(out_dir, "performance.svg"), "w") as f:
            f.write(svg_chart(run, results, machine))
    for name, svg in curve_charts(run, curve_data or {}, machine["date"]).items():
        with open(os.path.join(out_dir, name), "w") as f:
            f.write(svg)
    report = os.path.join(out_dir, "performance.md")
    try:
        with open(report) as f:
            kept = curves.kept_sections(f.read(), OWN_SECTIONS)
    except OSError:
        kept = []
    kept_text = "".join(section + "\n" for section in kept)
    note = f"\n- {run.args.note}" if run.args.note else ""
    workers = len(run.server_cpus)
    kind = "quick smoke run" if run.args.quick else "full run"
    text = f"""# Performance

The results of the last run of `bench/compare` (`make bench`); the script rewrites this file,
`performance.svg` and the curves' charts (`curve-*.svg`), and keeps any section added by hand.
Every figure is a median over the rounds of one run, and the ratios compare servers measured in
that same run: the absolute numbers depend on the machine, the ratios are the point.

- Machine: {machine['cores']} cores, {machine['model']}, Linux {machine['kernel']}; run on {machine['date']}
  ({kind}, todo-server at revision `{machine['revision']}`); load average before the run
  {machine['load_before']}.{note}
- Servers pinned to CPUs {cpu_list(run.server_cpus)} ({workers}), wrk and the idle-connection helper to CPUs
  {cpu_list(run.client_cpus)} (wrk with {len(run.client_cpus)} threads), all inside one private network namespace.
- wrk {machine['wrk']}, {run.args.rounds} round{"s" if run.args.rounds > 1 else ""} of {run.args.duration} s per server and connection count after a
  {run.args.warmup} s warm-up; within a round the servers take turns, the order rotating each round.
- Peers: nginx {machine['nginx']} ({workers} workers), h2o {machine['h2o']} ({workers} threads), each serving our
  server's page for that layout as a static file; every server's body was checked identical first.

![requests/s by connection count](performance.svg)

## Results

{tables(run, results)}
"requests/s" and "p99 latency" are wrk's (`--latency`); "range over rounds" shows the lowest and
highest requests/s of the rounds, a measure of the noise (on a virtual machine it is large; the load
average before the run was {machine['load_before']}). "× best peer" divides, within each round, by the
faster of nginx and h2o at that connection count, and takes the median of these ratios over the
rounds (the servers of one round run seconds apart, the rounds minutes apart); the p99 goal is
checked the same way, as the median of the per-round ratios to h2o's p99. A round's turn at one
connection count is run again, for every server, when the hypervisor took more than
{cpus_text(run.args.steal_limit)} during any of its runs (at most {run.args.retries} times; the last try counts).
"server CPU per request" is the user plus system time of the server's processes during the run
divided by the requests served. "bytes per response" is what wrk
read per response (head and body). "errors" adds wrk's socket errors (connect, read, write, timeout)
and non-2xx responses over all rounds. Idle connections: each sent one request and read its
response, then stayed open; the server was started afresh and had answered one request before
"RSS before" (the sum over its processes); "still open" counts the connections the server had not
closed when they were released.

{bound_section(run, bound, machine)}{render_section(run, renders)}{curves_section(run, curve_data, machine['date'])}
## Targets

{targets_table(target_rows(run, results, bound, renders, curve_data)) if "todo-server" in run.args.servers
 else "(our server was not part of this run)"}
Every ratio is the median of the per-round ratios of two servers measured seconds apart in this
run; "–" marks a target this run did not measure.

## What limits the 20 KB page

The peers send a file the kernel already holds: one sendfile hands its page-cache pages to the
socket, and nothing is copied. Our server renders the page for every request and streams it
through its buffers, which hold at most 2,048 + 4,096 bytes of a response: the page leaves in six
sends of about 4 KB, and the kernel copies every byte into socket buffers. In a profile under wrk
the kernel's part of our server's time per response (the sends, that copy, and the loopback
delivery that wakes the client) is by itself above nginx's whole time per response, so even a
render that cost nothing would leave the 20 KB page behind nginx. The small example page fits
the first buffer and leaves in one send, like the peers'.

## Where the example page's time goes

The server-bound table above compares whole CPU time per request. A profile of our server's user
space under wrk (64 and 512 connections, `perf record -e cpu-clock`, 2026-12-20) splits it so:
the render (the evaluator and the escaping steps) about a third; the response (composing the head,
the write buffer, sniffing the content type, the cached Date) about a sixth; reading the head
(request line, fields, the Host check, the path) about an eighth; the system call wrappers about
a fourteenth; the event loop and the fibers the rest. Until 2026-12-20 every request made a fiber
and tore it down when the connection parked (about 7% of user time); now a fiber that has served a
connection waits for the next one (a few per reactor; a parked connection still keeps no fiber
and about a hundred bytes). At 512 connections the event loop's first read of each ready
connection's record missed the cache (about 5% of user time); the next ready connection's
record is now fetched while the current one is served. `strace -c` shows the same system calls per
request for our server and the canned one: one read, one sendmsg, and one epoll_wait for about 20
requests; the rest of the gap to the canned server is the render and the HTTP work above, and
kernel time per request a little higher than the canned server's for the same calls. A kernel
profile (perf as root outside the namespace, 64 connections) puts that difference in the wake-up
of the client: waking wrk's thread from the send (`sock_def_readable`, ending in
`_raw_spin_unlock_irqrestore`) takes 25% of our server's samples and 16% of the canned server's.
The later the response follows the request, the longer wrk's thread has slept, and on a virtual
machine waking a sleeping CPU costs more: time taken out of user space saves some kernel time
too.

## How the peers are set up

Tuned as their users tune them for serving a static file fast:

- nginx: `worker_processes {workers}` pinned one per CPU (`worker_cpu_affinity`), as many
  `worker_connections` as the descriptor limit allows,
  `multi_accept on`, `listen ... reuseport backlog=65535`, `access_log off`, `sendfile on`, `tcp_nopush on`,
  `tcp_nodelay on`, `open_file_cache` (max=1000, valid 3600 s, min_uses 1), `keepalive_timeout 3600s`,
  `keepalive_requests 1000000000`, `text/html; charset=utf-8`.
- h2o: `num-threads: {workers}`, `max-connections: 1000000`, `http1-request-timeout: 86400`, no access
  log, `file.dir` (h2o keeps its own cache of open files), `text/html; charset=utf-8`.
- todo-server: as it is; it reads the layout and listens on port 8000.
- canned-response servers (`bench/canned_server.cpp`, server-bound phase only): one thread per CPU
  of their set, each with its own listening socket (`SO_REUSEPORT`) and epoll loop, level-triggered,
  one read per readiness report; they send our server's response bytes for the page, Date included
  as it was when the page was fetched.
- Processes and threads after the warm-up: {threads_line(results)}.
- The descriptor limit is raised to {resource.getrlimit(resource.RLIMIT_NOFILE)[1]:,} for every process;
  `net.core.somaxconn` is 65535 in the namespace.
"""
    if kept_text:
        text = text.replace("\n## How the peers are set up\n", "\n" + kept_text + "## How the peers are set up\n", 1)
    with open(os.path.join(out_dir, "performance.md"), "w") as f:
        f.write(text)


def threads_line(results):
    seen = results[0]["threads"] if results else {}
    return "; ".join(f"{server} {p} process{'es' if p > 1 else ''}, {t} thread{'s' if t > 1 else ''}"
                     for server, (p, t) in seen.items())
COLORS = {"todo-server": "#d1495b", "nginx": "#00798c", "h2o": "#8d96a3"}


def nice_ceiling(v):
    """A round axis top at or above v, and its tick step."""
    if v <= 0:
        return 1, 1
    mag = 10 ** len(str(int(v))) / 10
    for step in (0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10):
        s = step * mag
        if s * 6 >= v:
            top = s * -(-v // s)
            return top, s
    return v, v


def fmt_rps(v):
    if v == 0:
        return "0"
    return f"{v / 1e6:.2f}M" if v >= 1e6 else f"{v / 1e3:.0f}k"


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def svg_chart(run, results, machine):
    """Grouped bars, one panel per layout: requests/s by connection count, a bar per server."""
    panel_w, panel_h, gap = 440, 300, 90
    left, top, bottom = 70, 70, 60
    width = left + len(results) * (panel_w + gap) - gap + 20
    height = top + panel_h + bottom
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="system-ui, sans-serif" font-size="12">',
             f'<rect width="{width}" height="{height}" fill="#fff"/>',
             f'<text x="{left}" y="22" font-size="16" font-weight="600">Requests per second by connection '
             f'count (medians; higher is better)</text>',
             f'<text x="{left}" y="40" fill="#555">{esc(machine["date"])}, {machine["cores"]} cores, '
             f'servers on {len(run.server_cpus)} CPUs, wrk on {len(run.client_cpus)}</text>']
    x = width - 20 - 100 * len(run.args.servers)
    for server in run.args.servers:
        parts.append(f'<rect x="{x}" y="12" width="12" height="12" fill="{COLORS[server]}"/>'
                     f'<text x="{x + 16}" y="22">{server}</text>')
        x += 100
    for i, info in enumerate(results):
        x0 = left + i * (panel_w + gap)
        y0 = top + panel_h  # the baseline
        peak = max(info["load"][s][c]["rps"] for s in run.args.servers for c in run.args.connections)
        ymax, step = nice_ceiling(peak * 1.08)
        tick = 0.0
        while tick <= ymax + 1e-9:
            y = y0 - tick / ymax * panel_h
            parts.append(f'<line x1="{x0}" y1="{y:.1f}" x2="{x0 + panel_w}" y2="{y:.1f}" stroke="#e4e4e4"/>'
                         f'<text x="{x0 - 6}" y="{y + 4:.1f}" text-anchor="end" fill="#555">{fmt_rps(tick)}</text>')
            tick += step
        parts.append(f'<line x1="{x0}" y1="{y0}" x2="{x0 + panel_w}" y2="{y0}" stroke="#333"/>')
        group_w = panel_w / len(run.args.connections)
        bar_w = min(36, (group_w - 24) / len(run.args.servers))
        for g, conns in enumerate(run.args.connections):
            gx = x0 + g * group_w + (group_w - bar_w * len(run.args.servers)) / 2
            for b, server in enumerate(run.args.servers):
                v = info["load"][server][conns]["rps"]
                h = v / ymax * panel_h
                bx = gx + b * bar_w
                parts.append(f'<rect x="{bx + 1:.1f}" y="{y0 - h:.1f}" width="{bar_w - 2:.1f}" height="{h:.1f}" '
                             f'fill="{COLORS[server]}"><title>{server}, {conns} connections: '
                             f'{v:,.0f} requests/s</title></rect>'
                             f'<text x="{bx + bar_w / 2:.1f}" y="{y0 - h - 4:.1f}" text-anchor="middle" '
                             f'font-size="10">{fmt_rps(v)}</text>')
            parts.append(f'<text x="{x0 + (g + 0.5) * group_w:.1f}" y="{y0 + 18}" text-anchor="middle">'
                         f'{conns:,}</text>')
        parts.append(f'<text x="{x0 + panel_w / 2}" y="{y0 + 38}" text-anchor="middle" fill="#555">'
                     f'connections</text>')
        parts.append(f'<text x="{x0 + panel_w / 2}" y="{top - 4}" text-anchor="middle" font-weight="600">'
                     f'{esc(run.layouts[info["layout"]][1])} ({info["body_bytes"]:,} bytes)</text>')
    parts.append("</svg>\n")
    return "\n".join(parts)

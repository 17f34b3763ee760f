"""Runs the load and fault scenarios against a server binary and writes their figures as a
Markdown report.  Usage: report.py SERVER_BINARY OUTPUT.md

Every scenario is a test of this folder; a failing scenario fails the report (exit status 1)
and the report says so."""

import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = ["test_many_connections.py", "test_hostile_peers.py", "test_peer_faults.py", "test_runaway_render.py",
             "test_render_closed_peer.py", "test_first_render_analysis.py", "test_memory.py"]


def run(server):
    figures, outcomes = [], {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "figures.jsonl")
        env = dict(os.environ, TODO_SERVER=os.path.abspath(server), TODO_LOAD_FIGURES=path)
        for script in SCENARIOS:
            proc = subprocess.run([sys.executable, "-W", "ignore", os.path.join(HERE, script)], cwd=HERE, env=env,
                                  capture_output=True, text=True, timeout=1800)
            last = (proc.stderr.strip().splitlines() or [""])[-1]
            outcomes[script] = (proc.returncode == 0, last)
            if proc.returncode != 0:
                sys.stderr.write(proc.stdout + proc.stderr)
        if os.path.exists(path):
            with open(path) as f:
                figures = [json.loads(line) for line in f]
    return figures, outcomes


def kib(n):
    return "%.1f MiB" % (n / 1024) if n >= 10240 else "%d KiB" % n


def render(figures, outcomes):
    by = {}
    for f in figures:
        by.setdefault(f["scenario"], []).append(f)
    out = ["# Reliability figures", "",
           "Produced by `make reliability` (tests/load/report.py) on %s, %s, %d CPUs, %s." % (
               datetime.date.today().isoformat(), platform.platform(), len(os.sched_getaffinity(0)), "release build"),
           "Every figure comes from one run of the load and fault scenarios in tests/load/, which also run",
           "under ctest; all of them use loopback inside a private network namespace.", "",
           "| scenario file | outcome |", "|---|---|"]
    for script, (ok, last) in outcomes.items():
        out.append("| %s | %s |" % (script, "passed" if ok else "FAILED: " + last))
    out.append("")

    for f in by.get("many_connections", []):
        out += ["## Many keep-alive connections", "",
                "| figure | value |", "|---|---|",
                "| connections held at once | %d |" % f["connections"],
                "| requests served (every one the exact page) | %d |" % f["requests"],
                "| errors | %d |" % f["errors"],
                "| server RSS before connecting | %s |" % kib(f["rss_base_kib"]),
                "| server RSS with all connections idle | %s |" % kib(f["rss_idle_kib"]),
                "| memory per idle keep-alive connection | %d bytes |" % f["bytes_per_idle_connection"],
                "| server RSS after all closed | %s |" % kib(f["rss_after_close_kib"]), "",
                "An idle connection is parked between requests: it gives back its fiber, its stack and its",
                "buffers, and keeps only a small record registered with epoll; the next bytes that arrive take",
                "a stack and buffers again. Pooled stacks give their memory back, so closing every connection",
                "returns the server to about its starting size.", "",
                "The first round's requests all arrive while the first render's analysis runs; each waits for it",
                "parked with its fiber (its reactor goes on serving), so the idle figure also holds what the",
                "process keeps of that one-time burst of waiting fibers.", ""]
    for f in by.get("hostile_heads", []):
        out += ["## Hostile heads beside well-behaved peers", "",
                "| figure | value |", "|---|---|",
                "| hostile connections (malformed, smuggling-shaped and 1 MiB heads) | %d |" % f["hostile_connections"],
                "| hostile heads answered with exactly their early reply | %d |" % f["refused_heads"],
                "| well-behaved keep-alive connections | %d |" % f["good_connections"],
                "| pages served to them meanwhile (every one exact) | %d |" % f["good_requests"],
                "| errors (a reply other than the specified one) | %d |" % f["errors"],
                "| server RSS at the end | %s |" % kib(f["rss_kib"]), ""]
    for f in by.get("oversized_waves", []):
        out += ["## Waves of oversized heads", "",
                "Each wave is %d connections at once, each sending a head past the limit (431 reply)." % f[
                    "connections_per_wave"], "",
                "| wave | " + " | ".join(str(i + 1) for i in range(f["waves"])) + " |",
                "|---" * (f["waves"] + 1) + "|",
                "| server RSS after it | " + " | ".join(kib(k) for k in f["rss_kib"]) + " |", "",
                "A head being read may grow its read buffer up to the head limit; the buffer is given back",
                "before the reply, and blocks that large are unmapped when freed, so waves do not add up.", ""]
    rows = by.get("closing_peers", [])
    if rows:
        out += ["## Peers closing mid-response on a 1 MiB page", "",
                "| page from | page bytes | peers gone mid-response | errors | server RSS after |", "|---|---|---|---|---|"]
        out += ["| %s | %d | %d | %d | %s |" % (f["layout"], f["page_bytes"], f["peers_closed_mid_response"],
                                              f["errors"], kib(f["rss_kib"])) for f in rows]
        out.append("")
    rows = by.get("slow_readers", [])
    if rows:
        out += ["## Slow readers on a 1 MiB page", "",
                "| page from | slow readers | RSS before | RSS with all stuck | per slow reader |",
                "|---|---|---|---|---|"]
        out += ["| %s | %d | %s | %s | %d bytes |" % (f["layout"], f["readers"], kib(f["rss_base_kib"]),
                                                     kib(f["rss_stuck_kib"]), f["bytes_per_slow_reader"])
                for f in rows]
        out += ["", "RSS is the server's resident memory; bytes waiting in kernel socket buffers are not in it. A page",
                "written from the parsed layout passes on without a copy, so a stuck reader costs its connection's",
                "buffers and fiber stack. A value computed per request (a printf width of a million) is built in the",
                "request's memory before it is written; what the allocator keeps of those blocks shows here too.", ""]
    for f in by.get("ambiguous_framing", []):
        out += ["## Bodies framed two ways", "",
                "Each shape (a length and a coding, a coding on HTTP/1.0 keep-alive, chunk lines with a bare CR or",
                "LF, bytes outside the extension syntax or white space before their CR LF, a control byte in the",
                "trailer) is followed by a second request that a peer in front reading the body differently would",
                "forward; the server answers the first and closes.", "",
                "| figure | value |", "|---|---|",
                "| shapes | %d |" % f["shapes"],
                "| smuggled requests answered | %d |" % f["smuggled_answered"], ""]
    for f in by.get("withheld_bodies", []):
        out += ["## Withheld bodies on connections due to close", "",
                "The peer declares a body, never sends (all of) it and never closes; it receives the reply and then",
                "the end of the stream: the server shuts down its sending side right after the reply.", "",
                "| case | ms from request to end of stream |", "|---|---|"]
        out += ["| %s | %d |" % (k, v) for k, v in f["ms_to_eof"].items()]
        out += ["", "The keep-alive case reads the body up to the drain limit (256 KiB) before the reply, then",
                "treats it as a too-large request: the end of stream right after the reply, the close 500 ms later.",
                ""]
    for f in by.get("runaway_render", []):
        out += ["## A render that never ends, one reactor", "",
                "%d nested ranges over the three items, printing nothing; the server runs on one CPU, so one reactor" % f[
                    "depth"],
                "serves every connection.", "",
                "| figure | value |", "|---|---|",
                "| server CPU use while it renders | %.2f CPUs |" % f["cpu_during"],
                "| OPTIONS * on a second connection answered in | %.1f ms |" % f["neighbour_options_ms"],
                "| malformed head on a third connection answered in | %.1f ms |" % f["neighbour_malformed_ms"],
                "| server CPU use after the first peer reset | %.2f CPUs |" % f["cpu_after_reset"], ""]
    for f in by.get("closed_peer_render", []):
        out += ["## Renders whose peers closed normally, one reactor", "",
                "The same endless layout; %d clients each send a request and close normally (end of stream, then" %
                f["clients"],
                "gone) %d ms later, while their renders still run. At the next checkpoint after the end of stream a" %
                f["close_after_ms"],
                "render sends what its response holds (here only the head); a peer that is gone answers with a",
                "reset, which the checkpoint after sees, and the render stops.", "",
                "| figure | value |", "|---|---|",
                "| server CPU use while the renders run | %.2f CPUs |" % f["cpu_during"],
                "| server CPU use from 1 s after the last close | %.2f CPUs |" % f["cpu_after_close"],
                "| server sockets left in CLOSE-WAIT | %d |" % f["close_wait_after"], "",
                "A peer that only shut down its sending side still reads: it gets the whole page, with no length",
                "announced (chunked for HTTP/1.1, ended by closing for HTTP/1.0), since the head went out while the",
                "render ran.", ""]
    for f in by.get("first_render_analysis", []):
        out += ["## The first request's analysis of a large layout", "",
                "A layout of %.1f MB whose bulk sits in a branch that never runs; the server has two reactors, and a" %
                f["layout_mb"],
                "second connection on the first request's reactor asks OPTIONS * while the analysis runs. The",
                "analysis runs on a thread of its own; the first request's fiber parks until it ends, and its",
                "reactor serves the other connections meanwhile.", "",
                "| figure | value |", "|---|---|",
                "| first page after | %.2f s |" % f["first_page_s"],
                "| OPTIONS * on the same reactor answered in | %.1f ms |" % f["neighbour_options_ms"], "",
                "Ten first requests at once, spread over four reactors, all get the page from the one analysis.", ""]
    for f in by.get("head_cap", []):
        out += ["## Cap on unfinished heads", "",
                "The server runs with a data limit; each peer sends a head below the 1 MiB limit and does not",
                "finish it.", "",
                "| figure | value |", "|---|---|",
                "| data limit (RLIMIT_DATA) | %d MiB |" % f["data_limit_mib"],
                "| cap on unfinished heads | %d MiB |" % f["cap_mib"],
                "| peers, unfinished head each | %d, %d KiB |" % (f["peers"], f["head_kib"]),
                "| refused as too large (431) | %d |" % f["refused"],
                "| finished their heads later and got the page | %d |" % f["served"],
                "| server RSS with all heads held | %s |" % kib(f["rss_held_kib"]), ""]
    for f in by.get("head_waves", []):
        out += ["## Memory after waves of 1.1 MiB heads", "",
                "Idle RSS %s. Each wave opens its connections at once; each sends a head past the limit and gets" % kib(
                    f["idle_kib"]),
                "the 431 reply. The goal: back within 32 MiB of idle within 30 s.", "",
                "| connections at once | RSS at the end of the wave | RSS after | seconds until then |",
                "|---|---|---|---|"]
        out += ["| %d | %s | %s | %.1f |" % (w["connections"], kib(w["peak_kib"]), kib(w["after_kib"]), w["seconds"])
                for w in f["waves"]]
        out.append("")
    for f in by.get("computed_readers", []):
        out += ["## Stalled readers of a computed 10 MB value", "",
                "| figure | value |", "|---|---|",
                "| stalled readers | %d |" % f["readers"],
                "| RSS idle | %s |" % kib(f["idle_kib"]),
                "| RSS with all stuck | %s |" % kib(f["stuck_kib"]),
                "| RSS after they left | %s (%.1f s later) |" % (kib(f["after_kib"]), f["seconds"]), "",
                "While a reader is stuck its render holds the computed value and the texts built from it; once",
                "it has gone every block is unmapped.", ""]
    for f in by.get("large_layout", []):
        out += ["## A %d MB layout" % round(f["layout_bytes"] / 1e6), "",
                "Actions printing the title, each between short texts: the memory of the parsed, analysed and",
                "compiled layout, per action.", "",
                "| figure | value |", "|---|---|",
                "| actions | %d |" % f["actions"],
                "| RSS at start | %s |" % kib(f["rss_start_kib"]),
                "| RSS after the first request | %s |" % kib(f["rss_after_first_kib"]),
                "| the same for an empty layout | %s |" % kib(f["empty_after_first_kib"]),
                "| memory per action | %d bytes |" % f["bytes_per_action"], ""]
    for f in by.get("descriptor_exhaustion", []):
        out += ["## Open-file limit exhausted and recovered", "",
                "| figure | value |", "|---|---|",
                "| server open-file limit | %d |" % f["open_file_limit"],
                "| kept-alive connections served throughout | %d |" % f["kept_connections"],
                "| back-off log lines | %d |" % f["backoff_lines"],
                "| delays logged | %s |" % f["delays"],
                "| requests served | %d |" % f["requests"],
                "| errors | %d |" % f["errors"], ""]
    return "\n".join(out) + "\n"


def main():
    server, target = sys.argv[1], sys.argv[2]
    figures, outcomes = run(server)
    text = render(figures, outcomes)
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with open(target, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0 if all(ok for ok, _ in outcomes.values()) else 1


if __name__ == "__main__":
    sys.exit(main())

"""wrk: one run against a server, pinned to the client CPUs, with the server's CPU time and the
machine's other load measured around it, and its printed figures read."""

import subprocess
import time

import pylib
from compare.config import REQUEST_PATH, Failure
from compare.processes import children_cpu, child_setup, cpu_list, cpu_seconds, machine_cpu


def parse_wrk(text):
    """requests/s, p99 (s), requests, bytes read, errors, from wrk --latency output."""
    try:
        return pylib.parse_wrk(text)
    except pylib.WrkOutputError as e:
        raise Failure(str(e)) from None


def run_wrk(run, port, conns, seconds, server_proc):
    """One wrk run of `seconds` with `conns` connections against `port`: parse_wrk's figures and
    the server's CPU per request, the other load and the hypervisor's steal, in CPUs."""
    threads = min(len(run.client_cpus), conns)
    cmd = ["taskset", "-c", cpu_list(run.client_cpus), "wrk", "--latency", "-t", str(threads),
           "-c", str(conns), "-d", f"{seconds}s", f"http://127.0.0.1:{port}{REQUEST_PATH}"]
    before = cpu_seconds(server_proc.pid)
    machine_before, wrk_before, wall_before = machine_cpu(), children_cpu(), time.monotonic()
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60,
                              preexec_fn=child_setup(run.args.nice))
    except subprocess.TimeoutExpired:
        raise Failure(f"wrk against {server_proc.name} did not finish")
    after = cpu_seconds(server_proc.pid)
    machine_after, wrk_after, wall = machine_cpu(), children_cpu(), time.monotonic() - wall_before
    if not server_proc.alive():
        raise Failure(f"{server_proc.name} died under load (status {server_proc.popen.returncode}, "
                      f"{conns} connections):\n{server_proc.log_tail()}")
    if done.returncode != 0:
        raise Failure(f"wrk failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    result = parse_wrk(done.stdout)
    served = result["requests"] or float("nan")
    result["cpu_per_request"] = (after[0] - before[0]) / served
    result["user_per_request"] = (after[1] - before[1]) / served
    # What else kept the machine busy meanwhile, in CPUs: all busy time less ours and wrk's.
    busy = machine_after[0] - machine_before[0]
    result["other_cpus"] = max(0.0, busy - (after[0] - before[0]) - (wrk_after - wrk_before)) / wall
    result["steal_cpus"] = (machine_after[1] - machine_before[1]) / wall
    return result

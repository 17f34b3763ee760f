"""The comparison's processes: the private network and process namespace the run happens in,
the CPU sets, starting and stopping the servers (each pinned to its CPUs, in a session of its
own), and what the kernel says of a process tree: CPU time, resident memory, threads."""

import ctypes
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pylib
from compare.config import INNER_MARK, PACKAGE_DIR, Failure, log


def run_in_namespace(args, argv):
    """Runs the comparison again, with `argv`, as the first process of a private network and
    process namespace, and waits for it; returns its exit status."""
    # As root, a network and process namespace of our own is enough. Otherwise a user namespace
    # maps us to root in it; there the peers cannot switch to their unprivileged user, so h2o,
    # which insists on switching, does not start.
    user_ns = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    cmd = ["unshare"] + user_ns + ["--net", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL",
                                   sys.executable, PACKAGE_DIR] + argv
    work = tempfile.mkdtemp(prefix="compare-")
    os.chmod(work, 0o755)
    child = subprocess.Popen(cmd + ["--work", work], env=dict(os.environ, **{INNER_MARK: "1"}))

    # unshare ignores SIGINT and SIGTERM while it waits; killing it takes the whole namespace
    # with it (--kill-child, and the end of the namespace's first process ends every other one).
    def stop(signum, _frame):
        child.kill()
        raise SystemExit(128 + signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop)
    try:
        return child.wait(timeout=args.timeout + 60)
    except subprocess.TimeoutExpired:
        raise Failure("the run went past its time limit")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if args.keep:
            log("work folder kept:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def cpu_split():
    """Two disjoint CPU sets, each half of the CPUs we may use (one each on two CPUs)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        raise Failure("needs at least two CPUs")
    half = len(cpus) // 2
    return cpus[:half], cpus[half:2 * half]


def bound_split():
    """The server-bound split: a third of the CPUs (at least 1, at most 3) for the servers, the
    rest for wrk, so that the server is what limits the rate."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        raise Failure("needs at least two CPUs")
    n = min(3, max(1, len(cpus) // 3))
    return cpus[:n], cpus[n:]


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def child_setup(nice):
    """The preexec_fn of a process we start: a session of its own, killed when we die, and the
    scheduling priority `nice` when permitted."""

    def setup():
        os.setsid()
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        # Measured processes outrank whatever else runs on the machine (builds, other benchmarks).
        try:
            os.setpriority(os.PRIO_PROCESS, 0, nice)
        except OSError:
            pass

    return setup


class Proc:
    """A process we started in a session of its own; stop() ends the session."""

    def __init__(self, name, argv, cwd, cpus, log_path, nice, stdin=subprocess.DEVNULL, stdout=None):
        self.name = name
        self.log_path = log_path
        self.log_file = open(log_path, "ab")
        self.popen = subprocess.Popen(["taskset", "-c", cpu_list(cpus)] + argv, cwd=cwd,
                                      stdin=stdin, stdout=stdout or self.log_file,
                                      stderr=self.log_file, preexec_fn=child_setup(nice))
        self.pid = self.popen.pid  # taskset execs the command: same pid

    def alive(self):
        return self.popen.poll() is None

    def stop(self):
        if self.popen.poll() is None:
            for sig, wait in ((signal.SIGTERM, 3), (signal.SIGKILL, 3)):
                try:
                    os.killpg(self.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self.popen.wait(timeout=wait)
                    break
                except subprocess.TimeoutExpired:
                    continue
        else:
            try:  # workers of an exited master
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.log_file.close()

    def log_tail(self, n=20):
        try:
            with open(self.log_path, "rb") as f:
                lines = f.read().decode(errors="replace").splitlines()
            return "\n".join(lines[-n:])
        except OSError:
            return ""


def start(run, name, argv, cwd, cpus, log_path, port):
    """Starts a server pinned to `cpus`, notes it in `run.started`, and waits until it listens on
    `port`."""
    proc = Proc(name, argv, cwd, cpus, log_path, run.args.nice)
    run.started.append(proc)
    wait_port(port, proc)
    return proc


def stop_all(run):
    while run.started:
        run.started.pop().stop()


def process_tree(root):
    """root and every descendant."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(root):
    """(utime + stime, utime) of the process tree, every thread included."""
    total = user = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        user += int(fields[11])  # fields 14 and 15 of stat(5)
        total += int(fields[11]) + int(fields[12])
    return total / CLK_TCK, user / CLK_TCK


def rss_bytes(root):
    """The resident memory of the process tree, in bytes."""
    total = 0
    for pid in process_tree(root):
        try:
            total += (pylib.rss_kib(pid) or 0) * 1024
        except OSError:
            continue
    return total


def threads(root):
    """(processes, threads) of the process tree."""
    procs = total = 0
    for pid in process_tree(root):
        try:
            count = pylib.status_number(pid, "Threads")
        except OSError:
            continue
        if count is not None:
            total += count
            procs += 1
    return procs, total


def wait_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.alive():
            raise Failure(f"{proc.name} exited with status {proc.popen.returncode}:\n{proc.log_tail()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"{proc.name} does not listen on port {port}:\n{proc.log_tail()}")


def stop_server(run, proc):
    proc.stop()
    if proc in run.started:
        run.started.remove(proc)


def machine_cpu():
    """(user + nice + system, steal) seconds of all CPUs together, from /proc/stat."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return (v[0] + v[1] + v[2]) / CLK_TCK, v[7] / CLK_TCK


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

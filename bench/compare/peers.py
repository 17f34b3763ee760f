"""The peers and how each server of the comparison starts: the Debian packages of nginx, h2o
and wrk, the peers' configurations (tuned as their users tune them for serving a static file),
the command line of each server, and one request by hand with its response decoded."""

import os
import resource
import shutil
import socket
import subprocess

import pylib
from compare import processes
from compare.config import CANNED, OUR_PORT, PACKAGES, PEER_PORTS, REQUEST_PATH, Failure, log


def install_missing(allow):
    missing = [pkg for cmd, pkg in PACKAGES.items() if shutil.which(cmd) is None]
    for cmd in ("taskset", "unshare"):
        if shutil.which(cmd) is None:
            missing.append("util-linux")
    if shutil.which("ip") is None:
        missing.append("iproute2")
    missing = sorted(set(missing))
    if not missing:
        return
    if not allow:
        raise Failure("missing: " + " ".join(missing) + " (and --no-install was given)")
    log("installing:", *missing)
    as_root = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # The packages' own start scripts must not start a service on port 80: policy-rc.d says no
    # on most containers; when it is absent the unit may start, which does not disturb the run.
    subprocess.run(as_root + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(as_root + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing,
                   check=True, env=env)


def request_bytes(port):
    return (f"GET {REQUEST_PATH} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "User-Agent: compare\r\nAccept: */*\r\n\r\n").encode()


def fetch(port, timeout=5.0):
    """One GET of the page on a fresh connection: the pylib.Response."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_bytes(port))
        buf = bytearray()
        while True:
            parsed = pylib.parse_response(buf)
            if parsed:
                return parsed[0]
            data = s.recv(65536)
            if not data:
                raise Failure(f"port {port}: connection closed before the response was complete "
                              f"({len(buf)} bytes read)")
            buf += data


def nginx_conf(work, www, workers, cpus):
    mask = "".join("1" if c in cpus else "0" for c in range(max(cpus), -1, -1))
    user = "user root root;\n" if os.geteuid() == 0 else ""
    return f"""{user}worker_processes {workers};
worker_cpu_affinity auto {mask};
worker_rlimit_nofile {resource.getrlimit(resource.RLIMIT_NOFILE)[1]};
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
daemon off;
events {{
    worker_connections {min(32768, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 200)};
    use epoll;
    multi_accept on;
}}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    open_file_cache max=1000 inactive=3600s;
    open_file_cache_valid 3600s;
    open_file_cache_min_uses 1;
    open_file_cache_errors on;
    keepalive_timeout 3600s;
    keepalive_requests 1000000000;
    types {{ text/html html; }}
    default_type text/html;
    charset utf-8;
    client_body_temp_path {work}/nginx-body;
    proxy_temp_path {work}/nginx-proxy;
    fastcgi_temp_path {work}/nginx-fastcgi;
    uwsgi_temp_path {work}/nginx-uwsgi;
    scgi_temp_path {work}/nginx-scgi;
    server {{
        listen {PEER_PORTS["nginx"]} reuseport backlog=65535;
        server_name _;
        root {www};
        index index.html;
    }}
}}
"""


def h2o_conf(work, www, workers):
    user = "user: root\n" if os.geteuid() == 0 else ""
    return f"""{user}pid-file: {work}/h2o.pid
error-log: {work}/h2o-error.log
num-threads: {workers}
max-connections: 1000000
http1-request-timeout: 86400
listen:
  port: {PEER_PORTS["h2o"]}
file.mime.addtypes:
  "text/html; charset=utf-8": .html
hosts:
  default:
    paths:
      /:
        file.dir: {www}
"""


def start_server(run, name, layout_dir, work, cpus):
    """Starts the server `name` on `cpus` (ours in `layout_dir`, the peers with their files in
    `work`) and waits until it listens: (the process, its port)."""
    logp = os.path.join(work, f"{name}.log")
    if name == "todo-server":
        argv, cwd, port = [run.args.server], layout_dir, OUR_PORT
    elif name == "nginx":
        conf = os.path.join(work, "nginx.conf")
        argv, cwd = ["nginx", "-e", os.path.join(work, "nginx-error.log"), "-p", work, "-c", conf], work
        port = PEER_PORTS[name]
    elif name in CANNED:
        mode = "one" if name == "canned-one" else "4k"
        argv = [run.args.canned, str(PEER_PORTS[name]), os.path.join(work, "response"), mode, str(len(cpus))]
        cwd, port = work, PEER_PORTS[name]
    else:
        argv, cwd, port = ["h2o", "-c", os.path.join(work, "h2o.conf")], work, PEER_PORTS[name]
    return processes.start(run, name, argv, cwd, cpus, logp, port), port

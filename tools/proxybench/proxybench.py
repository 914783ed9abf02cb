#!/usr/bin/env python3
"""Benchmark of the repository-manager proxy (not part of the tests).

  tools/proxybench/proxybench.py [BUILDDIR] [--rounds N] [--rows 6,1000,10000]

Lays out a scratch root (tools/sandbox/layout.sh), starts the management-host stand-in with its
repository-manager pages on 127.x.y.z:7443, writes the agent's settings for it with ktasetup's
unattended mode, starts ktagent and the HTTP gateway, and times `curl` of proxied pages through
the gateway (agent: HTTPS fetch from the stand-in, rewrite, reply) beside `curl` of the same
page straight from the stand-in over HTTPS. The pages: the start page and the package page with
--rows rows (about 100 bytes and a dozen rewrites a row). Prints one line per case: median,
mean, min and max in milliseconds, and the page's size.
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(url, cacert=None):
    """Seconds and bytes of one fetch; raises when curl fails or the status is not 200."""
    command = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total} %{size_download}"]
    if cacert:
        command += ["--cacert", cacert]
    run = subprocess.run(command + [url], stdout=subprocess.PIPE, check=True, text=True)
    code, seconds, size = run.stdout.split()
    if code != "200":
        raise RuntimeError("%s answered %s" % (url, code))
    return float(seconds), int(size)


def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def summary(name, runs):
    ms = [s * 1000 for s, _ in runs]
    print("%-52s median %8.2f ms  mean %8.2f  min %8.2f  max %8.2f  %8d bytes" % (
        name, statistics.median(ms), statistics.mean(ms), min(ms), max(ms), runs[0][1]),
        flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--rows", default="6,1000,10000")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    certs = os.path.join(build, "tools/mgmthost/certs")
    cacert = os.path.join(certs, "clientca.pem")
    root = tempfile.mkdtemp(prefix="kta-proxybench-")
    procs = []
    try:
        subprocess.run([os.path.join(SOURCE, "tools/sandbox/layout.sh"), root], check=True)
        host = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tools/mgmthost/mgmthost.py"), "serve",
             "--certs", certs, "--workdir", os.path.join(root, "mgmthost"), "--fixed-ports"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(host)
        ready = host.stdout.readline()
        if not ready.startswith("READY"):
            raise RuntimeError("the stand-in did not start")
        address = dict(f.split("=") for f in ready.split()[1:])["address"]

        env = dict(os.environ, QVKTAROOT=root, QVKTADONOTFORK="yes",
                   QVKTASYSLOGFILE=os.path.join(root, "syslog"))
        ca_dir = os.path.join(root, "opt/qv/qvwrx/data/webapp-data/ktagent")
        os.makedirs(ca_dir, exist_ok=True)
        shutil.copy(cacert, os.path.join(ca_dir, "clientca.pem"))
        subprocess.run([os.path.join(build, "config-tool/ktasetup")],
                       env=dict(env, QVMKPINSTALL="true", QVKTAKTRMSERVER=address,
                                QVKTAKTRMLOGINID="admin", QVKTAKTRMLOGINPASSWD="secret"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        agent = subprocess.Popen([os.path.join(build, "agent/ktagent")], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)
        socket0 = os.path.join(root, "opt/qv/ktagent/etc/sm/cache/cgi/socket0")
        wait_for(lambda: os.path.exists(socket0), 30, "the agent's socket")
        port = free_port()
        gateway = subprocess.Popen([os.path.join(build, "tools/httpgw/ktahttpgw"), "-p",
                                    str(port)], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        procs.append(gateway)
        base = "http://127.0.0.1:%d" % port

        def answering():
            try:
                curl(base + "/ktagent/ktrproxy/cgi")
                return True
            except (subprocess.CalledProcessError, RuntimeError):
                return False
        wait_for(answering, 30, "the proxy")

        pages = [("start page", "/cgi", "/catalog")]
        for rows in (int(r) for r in args.rows.split(",")):
            query = "legacyuri=/ktrepository/packages.htm&rows=%d" % rows
            pages.append(("package page, %d rows" % rows,
                          "/cgi?__KTRLEGACYURI__=/KTRM/packages.htm&rows=%d" % rows,
                          "/catalog?" + query))
        for name, proxied, direct in pages:
            through = base + "/ktagent/ktrproxy" + proxied
            plain = "https://%s:7443/ktrepository%s" % (address, direct)
            curl(through)
            curl(plain, cacert)  # warm-up
            summary(name + " through the gateway",
                    [curl(through) for _ in range(args.rounds)])
            summary(name + " from the stand-in (curl)",
                    [curl(plain, cacert) for _ in range(args.rounds)])
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

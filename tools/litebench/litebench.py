#!/usr/bin/env python3
"""Download benchmark of the lite repository (not part of the tests).

  tools/litebench/litebench.py [BUILDDIR] [--rounds N] [--sizes 100,1000,10000] [--big-mb 100]

For each catalog size it lays out a scratch root (tools/sandbox/layout.sh), fills the repository
folder with that many tiny packages, starts ktagent (the real catalog script builds the catalog)
and the HTTP gateway in front of it, and times `curl` downloads of one package through the
gateway: each download parses the whole catalog and looks the name up in it (and of the same
package's page, which renders its manifest alone). With the smallest
catalog it also downloads a package of --big-mb MB through the gateway beside curl of the same
file from a static file server (python3 -m http.server on loopback). Prints one line per case:
median, mean, min and max in milliseconds (and MB/s for the large file).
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


def curl(url, out="/dev/null"):
    """Seconds for one download; raises when curl fails or the status is not 200."""
    run = subprocess.run(
        ["curl", "-s", "-o", out, "-w", "%{http_code} %{time_total} %{size_download}", url],
        stdout=subprocess.PIPE, check=True, text=True)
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


def summary(name, seconds, size=None):
    ms = [s * 1000 for s in seconds]
    line = "%-44s median %8.2f ms  mean %8.2f  min %8.2f  max %8.2f" % (
        name, statistics.median(ms), statistics.mean(ms), min(ms), max(ms))
    if size:
        line += "  %7.1f MB/s" % (size / 1e6 / statistics.median(seconds))
    print(line, flush=True)


class Agent:
    """ktagent and the gateway on a scratch root whose lite repository holds `count` packages."""

    def __init__(self, build, count, big_mb):
        self.root = tempfile.mkdtemp(prefix="kta-litebench-")
        subprocess.run([os.path.join(SOURCE, "tools/sandbox/layout.sh"), self.root], check=True)
        self.etc = os.path.join(self.root, "opt/qv/ktagent/etc")
        self.folder = os.path.join(self.root, "srv/repo")
        os.makedirs(self.folder)
        for i in range(count):
            with open(os.path.join(self.folder, "pkg%05d-1.0-1.noarch.rpm" % i), "wb") as f:
                f.write(b"package %d\n" % i)
        self.big = None
        if big_mb:
            self.big = "big-1.0-1.noarch.rpm"
            with open(os.path.join(self.folder, self.big), "wb") as f:
                block = os.urandom(1 << 20)
                for _ in range(big_mb):
                    f.write(block)
        with open(os.path.join(self.etc, "ktrm.conf"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?><ktrmoptions version="2.0">'
                    '<settings active="1">%s</settings></ktrmoptions>' % self.folder)
        env = dict(os.environ, QVKTAROOT=self.root, QVKTADONOTFORK="yes",
                   QVKTASYSLOGFILE=os.path.join(self.root, "syslog"),
                   PATH=os.path.join(self.root, "usr/bin") + ":" + os.environ["PATH"])
        self.agent = subprocess.Popen([os.path.join(build, "agent/ktagent")], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket0 = os.path.join(self.etc, "sm/cache/cgi/socket0")
        wait_for(lambda: os.path.exists(socket0), 30, "the agent's socket")
        self.port = free_port()
        # Files handed over are sent from the page folder and the repository folder.
        self.gateway = subprocess.Popen(
            [os.path.join(build, "tools/httpgw/ktahttpgw"), "-p", str(self.port),
             "-d", os.path.join(self.etc, "sm"), "-d", self.folder],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        tree = self.base + "/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&format=xmltree"

        def catalog_ready():
            try:
                out = subprocess.run(["curl", "-s", tree], stdout=subprocess.PIPE,
                                     timeout=30).stdout
            except subprocess.TimeoutExpired:
                return False
            return b'status="ready"' in out
        wait_for(catalog_ready, 600, "the catalog of %d packages" % count)

    def url(self, name):
        return self.base + "/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/repository%3Ffile%3D" + name

    def page(self, name):
        return self.base + "/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&package=" + name

    def close(self):
        for p in (self.gateway, self.agent):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--sizes", default="100,1000,10000")
    ap.add_argument("--big-mb", type=int, default=100)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    for count in sizes:
        agent = Agent(args.build, count, args.big_mb if count == sizes[0] else 0)
        try:
            # The last package of the folder: the look-up walks the whole catalog anyway.
            name = "pkg%05d-1.0-1.noarch.rpm" % (count - 1)
            curl(agent.url(name))  # warm-up
            times = [curl(agent.url(name))[0] for _ in range(args.rounds)]
            summary("download, catalog of %d packages" % count, times)
            curl(agent.page(name))  # warm-up
            times = [curl(agent.page(name))[0] for _ in range(args.rounds)]
            summary("package page, catalog of %d packages" % count, times)
            if agent.big:
                big_rounds = max(3, args.rounds // 5)
                size = os.path.getsize(os.path.join(agent.folder, agent.big))
                through = [curl(agent.url(agent.big))[0] for _ in range(big_rounds)]
                summary("%d MB package through the gateway" % args.big_mb, through, size)
                port = free_port()
                static = subprocess.Popen(
                    [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                     "--directory", agent.folder],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    plain = "http://127.0.0.1:%d/%s" % (port, agent.big)

                    def serving():
                        try:
                            curl(plain)
                            return True
                        except (subprocess.CalledProcessError, RuntimeError):
                            return False
                    wait_for(serving, 30, "the static file server")
                    direct = [curl(plain)[0] for _ in range(big_rounds)]
                    summary("%d MB package served statically" % args.big_mb, direct, size)
                finally:
                    static.terminate()
                    static.wait()
        finally:
            agent.close()


if __name__ == "__main__":
    main()

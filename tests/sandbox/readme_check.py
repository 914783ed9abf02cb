#!/usr/bin/env python3
"""Runs the README's sandbox examples as printed, against a sandbox in a temporary folder.

  readme_check.py SOURCE_DIR BUILD_DIR

A block of indented example lines that follows a mark '<!-- checked ... -->' in README.md is
run line by line with sh in a scratch folder that holds 'build' (a link to BUILD_DIR) and
'sandbox', so "$PWD/sandbox" and "build/..." mean what they mean in a clone. A mark
'<!-- checked with "make run ..." -->' first (re)starts the sandbox that way; 'checked twice'
runs the block's lines twice in a row. The make targets
are run through the scripts they call (a test must not configure the build tree it runs in):
'make sandbox' is tools/sandbox/prepare.sh, 'make run VAR=...' is tools/sandbox/run.sh with
those variables (GATEWAY_ARGS split as the recipe's shell splits it, into its gateway
options). The gateway listens on a free port instead of 8080 and the SNMP stand-in on a free
UDP port. Each line must end with status 0 and print what EXPECT says of it.

Beside the README's lines: a second run on a running sandbox, on its port or SNMP port, or on
a root that an agent started by hand serves, is refused and leaves the first one serving; a plain run after a stand-in run has no repository
set; nothing reaches the host's own package database.
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Distinctive text of an example line -> (texts its output must hold, retry until it does: True,
# or a text the output holds while a retry may still help).
EXPECT = [
    ("?getdwpstatus", [r"WebAppStatus: \d"], False),
    ("curl 'http://127.0.0.1:8080/ktagent/msg?messageId=701'", [r"<html", r"701|[Nn]ot"], False),
    ("-u /ktagent/msg -q messageId=701", [r"Status: 200", r"<html"], False),
    # The installer stays held ten seconds past a task's end: the second round may meet it.
    ('name="InstallPackages"', [r"Status: 202", r'result="1"'], r"Status: 409"),
    # The README waits for the install to end before these two, so they are not retried.
    ("log?taskid=SAMPLE1", [r"SAMPLE1", r"Install task finished with result 1"], False),
    ("-q kta-sample", [r"kta-sample-1\.0-1"], False),
    ("[^<]*'  # 0.9-1", [r"kta-sample</td><td>0\.9-1"], True),
    ("[^<]*'  # now 1.0-1", [r"kta-sample</td><td>1\.0-1"], True),
    ("[^<]*'  # now current", [r"The installed software is current\."], True),
    ("repository%3Ffile%3Dkta-sample", [], True),
    ("ktasetup; echo $?", [r"(?m)^0$"], False),
    ("ktasetup; echo $?     # 1:", [r"(?m)^1$"], False),
    ("# waits for the install to end", [], False),
    # The read-only console's header: its level, the links for everyone and no others.
    ("# level 1: log, inventory, help", [r"User level 1", r">Event log</a>", r">Help</a>",
                                        r"\A(?![\s\S]*(Settings|options|Clear|folder|Custom))"],
     False),
    ("grep -o 'Message 702'", [r"Message 702"], False),
]


def shell_words(text):
    """The words sh makes of TEXT pasted into a command line, as make pastes a variable into its
    recipe; a text sh cannot take as words alone (an unquoted ';', say) ends the check."""
    if not text.strip():
        return []
    done = subprocess.run(["sh", "-c", 'printf "%s\\0" ' + text], capture_output=True)
    if done.returncode != 0:
        sys.exit("readme_check: the shell does not take %r as words: %s" % (
            text, done.stderr.decode(errors="replace")))
    return done.stdout.decode().split("\0")[:-1]


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def blocks(readme):
    """(setup command or None, times, [example commands]) for every checked block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        m = re.match(r'\s*<!-- checked( twice)?(?: with "([^"]*)")?', lines[i])
        if not m:
            i += 1
            continue
        while "-->" not in lines[i]:
            i += 1
        i += 1
        commands, pending = [], []
        while i < len(lines) and (lines[i].startswith("    ") or (pending and lines[i])):
            pending.append(lines[i][4:] if lines[i].startswith("    ") else lines[i])
            text = "\n".join(pending)
            if not text.endswith("\\"):
                try:
                    shlex.split(text, comments=True)
                    commands.append(text)
                    pending = []
                except ValueError:  # a quotation goes on in the next line
                    pass
            i += 1
        if pending:
            sys.exit("readme_check: unfinished example: %s" % "\n".join(pending))
        out.append((m.group(2), 2 if m.group(1) else 1, commands))
    return out


class Sandbox:
    def __init__(self, source, build, work):
        self.source, self.build, self.work = source, build, work
        self.proc = None
        self.setup = None
        self.port = free_port(socket.SOCK_STREAM)
        self.snmp_port = free_port(socket.SOCK_DGRAM)
        self.refusals_checked = False
        self.standin_ran = False

    def stop(self):
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            # the agent and its peers were in the same session
            time.sleep(0.5)
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc = None

    def start(self, command):
        """Starts 'make run' with the variables of COMMAND (a text, or its words)."""
        self.stop()
        words = shlex.split(command) if isinstance(command, str) else command
        assert words[:2] == ["make", "run"], command
        env = dict(os.environ, SNMP_PORT=str(self.snmp_port))
        gateway_args = []
        for word in words[2:]:
            name, _, value = word.partition("=")
            if name == "GATEWAY_ARGS":
                gateway_args = shell_words(value)
            else:
                env[name] = value
        ready = os.path.join(self.work, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        env["READY_FILE"] = ready
        log = open(os.path.join(self.work, "run.log"), "ab")
        self.proc = subprocess.Popen(
            [os.path.join(self.source, "tools/sandbox/run.sh"), self.build,
             os.path.join(self.work, "sandbox"), str(self.port)] + gateway_args,
            cwd=self.work, env=env, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.time() + 120
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                sys.exit("readme_check: '%s' did not start:\n%s" % (
                    command, open(os.path.join(self.work, "run.log")).read()))
            time.sleep(0.2)
        self.setup = shlex.join(words)
        if "REPOSITORY=standin" in words:
            self.standin_ran = True

    def refused(self, root, port, extra, text):
        """True when run.sh on ROOT and PORT (with the EXTRA variables) ends at once, saying
        TEXT."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("REPOSITORY", "SNMP", "SNMP_PORT", "READY_FILE")}
        env.update(extra)
        proc = subprocess.Popen(
            [os.path.join(self.source, "tools/sandbox/run.sh"), self.build, root, str(port)],
            cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, errors="replace", start_new_session=True)
        try:
            output = proc.communicate(timeout=120)[0]
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            output = proc.communicate()[0] + "(still running after 120 s)"
        if proc.returncode == 0 or not re.search(text, output):
            print("FAIL a second run on %s, port %d, %s was not refused: status %s\n%s" % (
                root, port, extra, proc.returncode, output[-2000:]), flush=True)
            return False
        print("ok   a second run on %s, port %d, %s is refused" % (root, port, extra), flush=True)
        return True

    def check_refusals(self):
        """A second run on the running sandbox, on its port or on its SNMP port, or on a root an
        agent started by hand serves, starts nothing and leaves the first one serving."""
        other = os.path.join(self.work, "other")
        ok = self.refused(os.path.join(self.work, "sandbox"), free_port(socket.SOCK_STREAM), {},
                          r"Another 'make run' already serves the sandbox")
        ok = self.refused(other, self.port, {},
                          r"The HTTP gateway did not start on port %d" % self.port) and ok
        ok = self.refused(other, free_port(socket.SOCK_STREAM),
                          {"SNMP": "standin", "SNMP_PORT": str(self.snmp_port)},
                          r"The SNMP stand-in did not start on UDP port %d" % self.snmp_port) and ok
        hand = os.path.join(self.work, "hand")
        subprocess.run([os.path.join(self.source, "tools/sandbox/layout.sh"), hand], check=True,
                       stdout=subprocess.DEVNULL)
        env = dict(os.environ, QVKTAROOT=hand, QVKTADONOTFORK="yes")
        agent = subprocess.Popen([os.path.join(self.build, "agent/ktagent")], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            probe = [os.path.join(self.build, "tools/cgifront/ktacgi"), "-u", "/ktagent/msg",
                     "-q", "messageId=701", "-v", "HTTP_ktagent_Prop=READ_ONLY:10"]
            deadline = time.time() + 60
            while subprocess.run(probe, env=env, capture_output=True).returncode != 0 and \
                    time.time() < deadline:
                time.sleep(0.2)
            ok = self.refused(hand, free_port(socket.SOCK_STREAM), {},
                              r"A ktagent started outside 'make run' already serves") and ok
        finally:
            os.killpg(agent.pid, signal.SIGTERM)
            agent.wait()
        # The first run still answers, on its socket and through its gateway.
        return self.run("QVKTAROOT=$PWD/sandbox build/tools/cgifront/ktacgi -u /ktagent/msg "
                        "-q messageId=701 -v 'HTTP_ktagent_Prop=READ_ONLY:10'") and \
            self.run("curl 'http://127.0.0.1:8080/ktagent/msg?messageId=701'") and ok

    def run(self, command):
        if command.startswith("make "):
            words = shlex.split(command, comments=True)
            if words[1] == "sandbox":
                subprocess.run([os.path.join(self.source, "tools/sandbox/prepare.sh"),
                                os.path.join(self.work, "sandbox")], check=True, cwd=self.work)
            else:
                self.start(words)
            print("ok   %s" % command, flush=True)
            return True
        shell = command.replace("127.0.0.1:8080", "127.0.0.1:%d" % self.port)
        expect, retry = [], False
        for key, texts, again in EXPECT:
            if key in command:
                expect, retry = texts, again
        deadline = time.time() + (240 if retry else 0)
        while True:
            try:
                done = subprocess.run(["sh", "-c", shell], cwd=self.work, capture_output=True,
                                      text=True, errors="replace", timeout=120, stdin=subprocess.DEVNULL)
                output, status = done.stdout, done.returncode
            except subprocess.TimeoutExpired:
                output, status = "(no end within 120 s)", -1
            missing = [t for t in expect if not re.search(t, output)]
            if status == 0 and not missing:
                print("ok   %s" % command, flush=True)
                return True
            if time.time() >= deadline or (isinstance(retry, str) and
                                            not re.search(retry, output)):
                print("FAIL %s\n  status %s, missing %s\n  output: %s\n  error: %s" % (
                    command, status, missing, output[-2000:],
                    done.stderr[-2000:] if status != -1 else ""), flush=True)
                return False
            time.sleep(1)


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    work = tempfile.mkdtemp(prefix="kta-readme-")
    os.symlink(build, os.path.join(work, "build"))
    sandbox = Sandbox(source, build, work)
    ok = True
    try:
        found = blocks(os.path.join(source, "README.md"))
        if not found:
            sys.exit("readme_check: no checked examples in README.md")
        for setup, times, commands in found:
            if setup and setup != sandbox.setup:
                sandbox.start(setup)
                if sandbox.standin_ran and not sandbox.refusals_checked:
                    sandbox.refusals_checked = True
                    ok = sandbox.check_refusals() and ok
            for _ in range(times):
                for command in commands:
                    ok = sandbox.run(command) and ok
        # A plain run after a stand-in run keeps none of the stand-in's settings.
        if sandbox.standin_ran and sandbox.setup == "make run":
            ok = sandbox.run("curl -s 'http://127.0.0.1:8080/ktagent/inventory?clear=true' "
                             "| grep 'No repository is set'") and ok
        else:
            print("FAIL the README runs no plain 'make run' after a stand-in run")
            ok = False
        # The lite repository's download is the sample package itself.
        with open(os.path.join(work, "kta-sample.rpm"), "rb") as a, \
                open(os.path.join(work, "sandbox/srv/packages/kta-sample-1.0-1.noarch.rpm"), "rb") as b:
            if a.read() != b.read():
                print("FAIL the lite repository's download differs from the sample package")
                ok = False
        # Nothing reached the host's own package database.
        if subprocess.run(["rpm", "-q", "kta-sample"], capture_output=True).returncode == 0:
            print("FAIL kta-sample is in the host's package database")
            ok = False
    finally:
        sandbox.stop()
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work folder kept: %s" % work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

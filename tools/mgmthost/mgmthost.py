#!/usr/bin/env python3
"""Stand-in for the web management host and repository server, for tests on loopback.

  mgmthost.py make-certs DIR     test CA, server key and certificates (RSA 2048, SHA-256)
  mgmthost.py serve --certs DIR --workdir DIR [options]

`serve` listens on one loopback address: plain HTTP, HTTPS with a certificate for the address
(or, as --https-cert says, one of the faulty ones below), HTTPS with a certificate of a wrong
name, HTTPS with a certificate from an unknown CA, HTTPS limited to TLS 1.1, (on 127.0.0.1)
HTTPS with a certificate whose name only begins with the address, and HTTPS with a certificate
that has expired. Its TLS answers end with close_notify, hostile ones (faultroutes.py) without.
Answers without a body (204, 304) come as real servers send them, as the switches say:
--bodiless-length body (the default: the length of the route's text, and the text), none (no
Content-Length), or length-only (the text's length, no text, as a 304 states the length of what
it stands for); --bodiless-end close-notify (the default), bare-close (over TLS without
close_notify) or keep-open (the connection stays open until the client closes it, as a
keep-alive server holds it); --interim-continue sends "100 Continue" before every answer.
When it is ready it prints one line:

  READY address=A http=P https=P https_wrongname=P https_unknownca=P https_tls11=P
        https_prefixname=P https_expired=P

(port 0 = not available). Every request received is written to --record DIR as one file,
"NNNN-<scheme>.req": the request line, the header lines as received, a blank line, the body.
It runs until SIGTERM or SIGINT.

Like a real repository it asks for a login: a request to one of its routes under /ktrepository
(and to its version method) without the cookie of a live session is answered with a redirect to
the login page (302, Location "/dtxlogin.htm?redirect=..."). The login page starts a session
(cookie "Daltrix-ZAPQ=page..."), the login form with the right account turns it into a login
session ("Daltrix-ZAPQ=sess..."), and the logout page ends it. --no-login serves those routes
without a session.

Pages are a table of routes (ROUTES below): add a route by adding a function and a line.
"""

import argparse
import http.server
import os
import random
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import warnings

import catalogroutes
import deproutes
import eventroutes
import faultroutes
import loginroutes
import reporoutes
import repomgrroutes

warnings.filterwarnings("ignore", category=DeprecationWarning)

LOGIN_COOKIE = "Daltrix-ZAPQ"
SERVER_TOKEN = "DaltrixHTTPServer"
BODILESS_STATUSES = (204, 304)  # answers that end at their head


# ---------------------------------------------------------------------------------------------
# Certificates


def _openssl(*args, stdin=None):
    subprocess.run(["openssl", *args], check=True, input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _sign_leaf(certs, out_path, common_name, ca_prefix="ca", san_ip=None, san_both=False,
               days=3650):
    """A leaf certificate for the shared server key, signed by the CA named ca_prefix; with
    san_both its names hold the common name and the address. days=-1 gives one that expired the
    day before it was made."""
    with tempfile.TemporaryDirectory() as tmp:
        csr = os.path.join(tmp, "leaf.csr")
        ext = os.path.join(tmp, "leaf.ext")
        alt = "DNS:%s" % common_name
        if san_ip:
            alt = "%sIP:%s" % (alt + "," if san_both else "", san_ip)
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=%s\n" % alt)
        _openssl("req", "-new", "-key", os.path.join(certs, "server.key"),
                 "-subj", "/CN=%s" % common_name, "-out", csr)
        tmp_out = out_path + ".%d.tmp" % os.getpid()
        _openssl("x509", "-req", "-in", csr, "-sha256", "-days", str(days),
                 "-CA", os.path.join(certs, ca_prefix + ".pem"),
                 "-CAkey", os.path.join(certs, ca_prefix + ".key"),
                 "-set_serial", str(random.randrange(1, 2**62)), "-extfile", ext,
                 "-out", tmp_out)
        os.replace(tmp_out, out_path)


def make_certs(certs):
    os.makedirs(certs, exist_ok=True)
    for prefix, name in (("ca", "Test Management CA"), ("rogueca", "Unknown Test CA")):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "3650",
                 "-keyout", os.path.join(certs, prefix + ".key"),
                 "-out", os.path.join(certs, prefix + ".pem"), "-subj", "/CN=" + name)
    _openssl("genrsa", "-out", os.path.join(certs, "server.key"), "2048")
    with open(os.path.join(certs, "ca.pem")) as src, \
            open(os.path.join(certs, "clientca.pem"), "w") as dst:
        dst.write(src.read())
    _sign_leaf(certs, os.path.join(certs, "leaf-127.0.0.1.pem"), "127.0.0.1", san_ip="127.0.0.1")
    _sign_leaf(certs, os.path.join(certs, "wrongname.pem"), "wrong.name.invalid")
    _sign_leaf(certs, os.path.join(certs, "prefixname-127.0.0.1.pem"), "127.0.0.1.example")
    _sign_leaf(certs, os.path.join(certs, "unknownca-127.0.0.1.pem"), "127.0.0.1", "rogueca",
               san_ip="127.0.0.1")
    _sign_leaf(certs, os.path.join(certs, "expired-127.0.0.1.pem"), "127.0.0.1",
               san_ip="127.0.0.1", days=-1)
    loginroutes.make_keys(certs)


def leaf_for(certs, workdir, address, kind):
    """Certificate file for address: made at build time for 127.0.0.1, else signed now."""
    name = {"good": "leaf-%s.pem", "unknownca": "unknownca-%s.pem",
            "expired": "expired-%s.pem"}[kind] % address
    prebuilt = os.path.join(certs, name)
    if os.path.exists(prebuilt):
        return prebuilt
    path = os.path.join(workdir, name)
    _sign_leaf(certs, path, address, "rogueca" if kind == "unknownca" else "ca", san_ip=address,
               days=-1 if kind == "expired" else 3650)
    return path


# ---------------------------------------------------------------------------------------------
# Routes. Each takes the handler and answers through it.


def route_login_page(h):
    cfg = h.server.config
    if cfg.login_page_status != 200:
        return h.reply(cfg.login_page_status, b"login page unavailable")
    headers = []
    # A new visitor, or one whose cookie this host no longer knows, starts a session here.
    if not loginroutes.knows_cookie(h) and not cfg.login_page_no_cookie:
        cookie = "%s=page%08x" % (LOGIN_COOKIE, random.getrandbits(32))
        loginroutes.remember_page(cookie)
        headers.append(("Set-Cookie", cookie + "; path=/"))
    h.reply(200, b"<html><body><form action=\"/proxy/ssllogin\"></form></body></html>",
            headers, "text/html")


def route_login_form(h):
    cfg = h.server.config
    form = urllib.parse.parse_qs(h.body.decode("latin-1"), keep_blank_values=True)
    user = form.get("user", [None])
    password = form.get("password", [None])
    headers = []
    # The form counts only within a session the login page started.
    good = (len(user) == 1 and len(password) == 1 and user[0] == cfg.user
            and password[0] == cfg.password and set(form) == {"user", "password", "redirecturl"}
            and loginroutes.knows_cookie(h))
    if good:
        # Earlier lines naming the login cookie, each replaced by the next (a broken host).
        for i in range(cfg.login_cookie_lines):
            headers.append(("Set-Cookie", "%s=extra%d%s; path=/" % (LOGIN_COOKIE, i, "x" * 1000)))
        if not cfg.login_no_cookie:
            headers.append(("Set-Cookie", "%s=sess%08x; path=/" % (LOGIN_COOKIE,
                                                                  random.getrandbits(32))))
        headers.append(("DtxObel-Login", "success"))
    h.reply(200, b"<html><body>login</body></html>", headers, "text/html")


def route_logout(h):
    if h.server.config.logout_delay_ms:
        time.sleep(h.server.config.logout_delay_ms / 1000.0)
    if h.server.config.logout_status in (200, 302):
        loginroutes.forget(h)
    h.reply(h.server.config.logout_status, b"<html><body>bye</body></html>", [], "text/html")


def route_set_cookie(h):
    """?c=<Set-Cookie value>, repeatable: each becomes a Set-Cookie header as given."""
    values = h.query.get("c", [])
    h.reply(200, b"cookies set", [("Set-Cookie", v) for v in values])


def route_status(h):
    """?code=N[&location=L]: an answer with that status (and Location)."""
    code = int(h.query.get("code", ["200"])[0])
    headers = [("Location", v) for v in h.query.get("location", [])]
    h.reply(code, b"status %d" % code, headers)


def route_redirect_login(h):
    h.reply(302, b"", [("Location", "/dtxlogin.htm?redirect=" + urllib.parse.quote(h.path))])


_PATTERN = bytes(range(256)) * 4096  # 1 MiB


def pattern_bytes(offset, size):
    """The body of /bytes: byte i is i mod 256."""
    return _PATTERN[offset % 256:offset % 256 + size]


def route_bytes(h):
    """?size=N[&nolength=1][&delay_ms=M][&chunk=K][&stop=S]: N pattern bytes; with delay_ms a
    pause before each chunk of K bytes; with stop the answer ends silently after S bytes."""
    size = int(h.query.get("size", ["0"])[0])
    chunk = int(h.query.get("chunk", [str(len(_PATTERN))])[0])
    delay = int(h.query.get("delay_ms", ["0"])[0]) / 1000.0
    stop = int(h.query.get("stop", ["-1"])[0])
    h.send_response(200)
    h.send_header("Content-Type", "application/octet-stream")
    if not h.query.get("nolength"):
        h.send_header("Content-Length", str(size))
    h.end_headers()
    sent = 0
    while sent < size:
        if stop >= 0 and sent >= stop:
            h.server.stopping.wait()
            return
        if delay:
            time.sleep(delay)
        n = min(chunk, size - sent, len(_PATTERN) - 256)
        h.wfile.write(pattern_bytes(sent, n))
        sent += n


def route_silent(h):
    """Accepts the request and never answers."""
    h.server.stopping.wait()


def route_raw(h):
    """?text=T: T is written as the whole answer, without a status line of its own."""
    h.wfile.write(h.query.get("text", [""])[0].encode("latin-1"))
    h.close_connection = True


def route_echo(h):
    h.reply(200, h.recorded, [], "text/plain")


ROUTES = {
    ("GET", "/dtxlogin.htm"): route_login_page,
    ("POST", "/proxy/ssllogin"): route_login_form,
    ("GET", "/dtxlogout.htm"): route_logout,
    ("GET", "/setcookie"): route_set_cookie,
    ("GET", "/status"): route_status,
    ("POST", "/status"): route_status,
    ("GET", "/redirect-login"): route_redirect_login,
    ("GET", "/bytes"): route_bytes,
    ("GET", "/silent"): route_silent,
    ("POST", "/silent"): route_silent,
    ("GET", "/raw"): route_raw,
    ("GET", "/echo"): route_echo,
    ("POST", "/echo"): route_echo,
}


# ---------------------------------------------------------------------------------------------
# Server


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def setup(self):
        super().setup()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
            self.request.settimeout(None)

    def version_string(self):
        return "%s/%s" % (SERVER_TOKEN, self.server.config.server_version)

    def log_message(self, fmt, *args):
        pass

    def send_header(self, keyword, value):
        case = self.server.config.header_case
        if case == "lower":
            keyword = keyword.lower()
        elif case == "upper":
            keyword = keyword.upper()
        super().send_header(keyword, value)

    def send_response(self, code, message=None):
        if self.server.config.interim_continue:
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        super().send_response(code, message)

    def reply(self, status, body=b"", headers=(), content_type="text/plain"):
        bodiless = status in BODILESS_STATUSES
        form = self.server.config.bodiless_length if bodiless else "body"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        if form != "none":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD" and form == "body":
            self.wfile.write(body)
        if bodiless:
            self._end_bodiless()

    def _end_bodiless(self):
        end = self.server.config.bodiless_end
        if end == "bare-close":
            self.bare_close = True
        elif end == "keep-open":
            self._hold_open()

    def _hold_open(self):
        """Keeps the connection until the client closes it (what it sends is dropped) or the
        stand-in stops."""
        try:
            self.wfile.flush()
            while not self.server.stopping.is_set():
                ready, _, _ = select.select([self.connection], [], [], 0.1)
                if ready and not self.connection.recv(4096):
                    return
        except (ConnectionError, ssl.SSLError, OSError, ValueError):
            pass

    def _handle(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        self.body = self.rfile.read(length) if length > 0 else b""
        lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
        self.recorded = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + self.body
        self.server.record(self.recorded)
        parsed = urllib.parse.urlsplit(self.path)
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        route = ROUTES.get((self.command, parsed.path))
        if route is None:
            return self.reply(404, b"not found")
        route(self)

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def finish(self):
        """A TLS answer ends with close_notify, as a sound server ends it (a body without a length
        is whole only so); a hostile answer sets bare_close and ends without it."""
        try:
            super().finish()
        except (ConnectionError, OSError):
            pass
        if isinstance(self.request, ssl.SSLSocket) and not getattr(self, "bare_close", False):
            try:
                self.request.settimeout(2)
                self.request.unwrap()
            except (ConnectionError, ssl.SSLError, OSError, ValueError):
                pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, config, scheme, tls=None, shared=None):
        self.config = config
        self.scheme = scheme
        self.tls = tls
        self.shared = shared
        self.stopping = shared["stopping"]
        self.certs = None  # certificate kind -> context, for the main HTTPS server
        super().__init__(address, Handler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_port = self.socket.getsockname()[1]

    def get_request(self):
        sock, addr = self.socket.accept()
        # The main HTTPS server shows the certificate --https-cert names (it may change while
        # the stand-in runs); the others their own.
        tls = self.tls
        if self.certs and self.config.https_cert in self.certs:
            tls = self.certs[self.config.https_cert]
        if tls is not None:
            sock = tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass

    def record(self, data):
        if not self.config.record:
            return
        with self.shared["lock"]:
            self.shared["seq"] += 1
            name = "%04d-%s.req" % (self.shared["seq"], self.scheme)
        tmp = os.path.join(self.config.record, "." + name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.config.record, name))


def tls_context(cert, key, tls11=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls11:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    ctx.load_cert_chain(cert, key)
    return ctx


def bind_servers(args, shared):
    """The servers on one address; with --fixed-ports on a free random 127.x.y.z with the
    management host's own ports (HTTPS 7443, HTTP 7080)."""
    tries = 200 if args.fixed_ports else 1
    last = None
    for _ in range(tries):
        address = args.address
        if args.fixed_ports and address is None:
            address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                        random.randint(1, 254))
        address = address or "127.0.0.1"
        servers = {}
        try:
            http_port, https_port = (7080, 7443) if args.fixed_ports else (0, 0)
            servers["http"] = Server((address, http_port), args, "http", None, shared)
            servers["https"] = Server((address, https_port), args, "https", None, shared)
            return address, servers
        except OSError as e:
            last = e
            for s in servers.values():
                s.server_close()
    raise SystemExit("mgmthost: cannot bind: %s" % last)


def serve(args):
    os.makedirs(args.workdir, exist_ok=True)
    if args.record:
        os.makedirs(args.record, exist_ok=True)
    shared = {"lock": threading.Lock(), "seq": 0, "stopping": threading.Event()}
    address, servers = bind_servers(args, shared)
    key = os.path.join(args.certs, "server.key")
    if args.cert_name:
        named = os.path.join(args.workdir, "leaf-%s.pem" % args.cert_name)
        _sign_leaf(args.certs, named, args.cert_name, san_ip=address, san_both=True)
        servers["https"].tls = tls_context(named, key)
    else:
        servers["https"].tls = tls_context(leaf_for(args.certs, args.workdir, address, "good"),
                                           key)
    servers["https_wrongname"] = Server((address, 0), args, "https", tls_context(
        os.path.join(args.certs, "wrongname.pem"), key), shared)
    servers["https_unknownca"] = Server((address, 0), args, "https", tls_context(
        leaf_for(args.certs, args.workdir, address, "unknownca"), key), shared)
    servers["https_expired"] = Server((address, 0), args, "https", tls_context(
        leaf_for(args.certs, args.workdir, address, "expired"), key), shared)
    servers["https"].certs = {
        "good": servers["https"].tls,
        "wrongname": servers["https_wrongname"].tls,
        "unknownca": servers["https_unknownca"].tls,
        "expired": servers["https_expired"].tls,
    }
    try:
        servers["https_tls11"] = Server((address, 0), args, "https", tls_context(
            leaf_for(args.certs, args.workdir, address, "good"), key, tls11=True), shared)
    except (ssl.SSLError, ValueError):
        pass
    prefix_name = os.path.join(args.certs, "prefixname-%s.pem" % address)
    if os.path.exists(prefix_name):
        servers["https_prefixname"] = Server((address, 0), args, "https",
                                             tls_context(prefix_name, key), shared)
    for s in servers.values():
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    # The handler takes no lock: it runs in the main thread between two of its steps, which may
    # hold the very lock an Event's set() would wait for. The signal's byte on the wakeup pipe
    # ends the main thread's wait.
    stop_signals = []
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)

    def stop(signum, _frame):
        stop_signals.append(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    ports = " ".join("%s=%d" % (k, servers[k].server_port if k in servers else 0)
                     for k in ("http", "https", "https_wrongname", "https_unknownca",
                               "https_tls11", "https_prefixname", "https_expired"))
    print("READY address=%s %s" % (address, ports), flush=True)
    while not stop_signals:
        if select.select([wake_read], [], [], 0.5)[0]:
            os.read(wake_read, 64)
        elif os.getppid() == 1:  # the test that started us is gone
            break
    shared["stopping"].set()
    for s in servers.values():
        s.shutdown()
        s.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    mk = sub.add_parser("make-certs")
    mk.add_argument("dir")
    sv = sub.add_parser("serve")
    sv.add_argument("--certs", required=True, help="folder made by make-certs")
    sv.add_argument("--workdir", required=True, help="scratch folder (certificates per address)")
    sv.add_argument("--address", help="loopback address (default 127.0.0.1)")
    sv.add_argument("--fixed-ports", action="store_true",
                    help="HTTPS on 7443 and HTTP on 7080 of a free random 127.x.y.z")
    sv.add_argument("--record", help="folder receiving one file per request")
    sv.add_argument("--cert-name",
                    help="host name of the main HTTPS certificate (a name the address has, "
                         "such as localhost) instead of the address")
    sv.add_argument("--user", default="admin")
    sv.add_argument("--password", default="secret")
    sv.add_argument("--server-version", default="4.0", help="version in the Server: header")
    sv.add_argument("--login-page-status", type=int, default=200)
    sv.add_argument("--login-page-no-cookie", action="store_true")
    sv.add_argument("--login-no-cookie", action="store_true",
                    help="the login form answers success without a cookie")
    sv.add_argument("--login-cookie-lines", type=int, default=0,
                    help="Set-Cookie lines of 1 KB naming the login cookie before the real one")
    sv.add_argument("--logout-status", type=int, default=200)
    sv.add_argument("--logout-delay-ms", type=int, default=0, help="pause before the logout answer")
    sv.add_argument("--https-cert", default="good",
                    choices=("good", "wrongname", "unknownca", "expired"),
                    help="certificate of the main HTTPS server: its own, one of another name, "
                         "one of an unknown CA, or one that has expired")
    sv.add_argument("--bodiless-length", default="body", choices=("body", "none", "length-only"),
                    help="204 and 304 answers: the length of the route's text and the text, no "
                         "Content-Length, or the length without the text")
    sv.add_argument("--bodiless-end", default="close-notify",
                    choices=("close-notify", "bare-close", "keep-open"),
                    help="how a 204 or 304 answer's connection ends: with close_notify, without "
                         "it, or when the client closes it")
    sv.add_argument("--interim-continue", action="store_true",
                    help="a 100 Continue before every answer")
    loginroutes.add_arguments(sv)
    eventroutes.add_arguments(sv)
    catalogroutes.add_arguments(sv)
    deproutes.add_arguments(sv)
    reporoutes.add_arguments(sv)
    repomgrroutes.add_arguments(sv)
    args = parser.parse_args()
    if args.command == "make-certs":
        make_certs(args.dir)
    else:
        if args.address and not args.address.startswith("127."):
            sys.exit("mgmthost: loopback addresses only")
        loginroutes.install(ROUTES)
        eventroutes.install(ROUTES)
        faultroutes.install(ROUTES)
        catalogroutes.install(ROUTES)
        deproutes.install(ROUTES)
        reporoutes.install(ROUTES)
        repomgrroutes.install(ROUTES)
        loginroutes.protect(ROUTES)
        serve(args)


if __name__ == "__main__":
    main()

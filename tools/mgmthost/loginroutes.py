"""Login, single-sign-on and repository-version pages of the management-host stand-in.

Plugged into mgmthost.py: add_arguments() adds the switches, install() the routes, make_keys()
the single-sign-on test key pair (sso.key, sso-pub.pem) and a key too small to sign with
(sso-small.key).

  GET  /proxy/jystatusreport   status page: "HTTPServer=" line by --server-kind (or a hostile
                               answer carrying it, as --status-page-answer says)
  GET  /Proxy/GetKey           key text for the single sign-on (remembered until used)
  GET  /proxy/SSO              checks the token with sso-pub.pem, then answers as the status page
                               and sets a login cookie; 403 for a bad token
  POST /proxy/ssllogin         the login form (mgmthost.py), within a session the login page or
                               /proxy/SSO started; it checks the account and password either way
  GET|POST /protected          200 with a login cookie, else ?deny=401|403|302|login
                               (login: 302 to /dtxlogin.htm); ?always=1 never accepts
  POST /cgi-bin/ktrepository/cgi, POST /ktrepository   the repository's SRGetVersion method;
                               without a login session denied as --version-protected says,
                               else (unless --no-login) redirected to the login page
  GET  /_config?switch=value&...  changes switches of the running stand-in (names as on the
                               command line, "-" or "_"); reset=1 also forgets every login
                               cookie and key handed out so far

protect() puts the other repository routes (under /ktrepository/) behind the login: without the
cookie of a live login session (the login form's or the single sign-on's) they answer 302 to the
login page, unless --no-login.
--header-case writes every answer's header names in lower or upper case; --xml-form and
--xml-content-type set the form (xmlform.py) and content type of the XML answers.
"""

import os
import random
import subprocess
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import faultroutes
import xmlform

LOGIN_COOKIE = "Daltrix-ZAPQ"
SESSION_PREFIX = LOGIN_COOKIE + "=sess"
SSO_PREFIX = LOGIN_COOKIE + "=sso"
SSO_USER = "KTAUSER"
SSO_LEVEL = "4"

_lock = threading.Lock()
_issued_keys = set()
_sso_sessions = set()
_sessions = set()  # login cookies handed out by the login form, "Daltrix-ZAPQ=sess..."
_pages = set()  # cookies of sessions the login page started, "Daltrix-ZAPQ=page..."


# ---------------------------------------------------------------------------------------------
# Keys


def _der_len(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _der_int(v):
    body = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big")
    return b"\x02" + _der_len(len(body)) + body


def _is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def _prime(bits, e):
    while True:
        p = random.getrandbits(bits) | (1 << (bits - 1)) | 1
        if _is_prime(p) and (p - 1) % e != 0:
            return p


def small_rsa_pem(bits=256):
    """An RSA private key too short for a SHA-1 PKCS #1 signature (PKCS #1 PEM)."""
    e = 65537
    p, q = _prime(bits // 2, e), _prime(bits // 2, e)
    n, phi = p * q, (p - 1) * (q - 1)
    d = pow(e, -1, phi)
    fields = [0, n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p)]
    body = b"".join(_der_int(v) for v in fields)
    der = b"\x30" + _der_len(len(body)) + body
    import base64
    text = base64.encodebytes(der).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN RSA PRIVATE KEY-----\n%s\n-----END RSA PRIVATE KEY-----\n" % "\n".join(lines)


def make_keys(certs):
    run = lambda *a: subprocess.run(["openssl", *a], check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
    run("genrsa", "-out", os.path.join(certs, "sso.key"), "2048")
    run("rsa", "-in", os.path.join(certs, "sso.key"), "-pubout",
        "-out", os.path.join(certs, "sso-pub.pem"))
    with open(os.path.join(certs, "sso-small.key"), "w") as f:
        f.write(small_rsa_pem())


# ---------------------------------------------------------------------------------------------
# Routes


def _cookies(h):
    return [c.strip() for c in h.headers.get("Cookie", "").replace(";", ",").split(",")]


def _known(cookie):
    return (cookie in _sessions or cookie in _pages or
            (cookie.startswith(SSO_PREFIX) and cookie[len(LOGIN_COOKIE) + 1:] in _sso_sessions))


def _logged_in(h):
    """A session of the login form, or of a single sign-on (the host key is the agent's login)."""
    cookies = _cookies(h)
    with _lock:
        return any(c in _sessions or
                   (c.startswith(SSO_PREFIX) and c[len(LOGIN_COOKIE) + 1:] in _sso_sessions)
                   for c in cookies)


is_logged_in = _logged_in  # for the other route modules


def knows_cookie(h):
    """Whether the request carries a login cookie of a session this host still knows."""
    cookies = _cookies(h)
    with _lock:
        return any(_known(c) for c in cookies)


def remember_page(cookie):
    with _lock:
        _pages.add(cookie)


def forget(h):
    """Ends the sessions of the request's cookies (the logout)."""
    with _lock:
        for c in _cookies(h):
            _sessions.discard(c)
            _pages.discard(c)
            if c.startswith(SSO_PREFIX):
                _sso_sessions.discard(c[len(LOGIN_COOKIE) + 1:])


def login_redirect(h):
    h.reply(302, b"", [("Location", "/dtxlogin.htm?redirect=" + urllib.parse.quote(h.path))])


def _status_body(cfg):
    line = {"1": "HTTPServer=Daltrix HTTP Server 3.1\n",
            "2": "HTTPServer=DaltrixHTTPServer/%s\n" % cfg.server_version,
            "other": "HTTPServer=Another Server/1.0\n",
            "none": ""}[cfg.server_kind]
    return ("Status=OK\n" + line + "Uptime=12\n").encode()


def route_status_report(h):
    cfg = h.server.config
    if cfg.status_page_hang:
        h.server.stopping.wait()
        return
    if cfg.status_page_delay_ms:
        time.sleep(cfg.status_page_delay_ms / 1000.0)
    if cfg.status_page_answer in faultroutes.HOSTILE_KINDS:
        return faultroutes.write_hostile(h, cfg.status_page_answer, _status_body(cfg))
    h.reply(cfg.status_page_status, _status_body(cfg))


def route_get_key(h):
    cfg = h.server.config
    if cfg.getkey_status != 200:
        return h.reply(cfg.getkey_status, b"no key")
    key = "k%08x" % random.getrandbits(32)
    with _lock:
        _issued_keys.add(key)
    h.reply(200, (key if cfg.getkey_no_newline else key + "\n").encode())


def _signature_ok(certs, text, token):
    try:
        signature = bytes.fromhex(token)
    except ValueError:
        return False
    with tempfile.NamedTemporaryFile(prefix="sig") as sig:
        sig.write(signature)
        sig.flush()
        r = subprocess.run(["openssl", "dgst", "-sha1", "-verify",
                            os.path.join(certs, "sso-pub.pem"), "-signature", sig.name],
                           input=text.encode("latin-1"), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return r.returncode == 0


def route_sso(h):
    cfg = h.server.config
    q = {k: v[0] for k, v in h.query.items() if len(v) == 1}
    need = ("TKN", "KEY", "JY", "UN", "UA", "URL")
    target = "https://%s:7443/ktrepository" % h.server.server_address[0]
    ok = all(k in q for k in need) and q["UN"] == SSO_USER and q["UA"] == SSO_LEVEL \
        and q["URL"] == target and q["TKN"] == q["TKN"].lower()
    if ok:
        key = q["KEY"].rstrip("\r\n")
        with _lock:
            ok = key in _issued_keys
    if ok:
        text = ":".join([q["KEY"], q["JY"], q["UN"], q["UA"], q["URL"]])
        ok = _signature_ok(cfg.certs, text, q["TKN"])
    if not ok:
        return h.reply(403, b"single sign-on refused")
    with _lock:
        _issued_keys.discard(q["KEY"].rstrip("\r\n"))
    if cfg.status_page_status != 200:
        return h.reply(cfg.status_page_status, b"status unavailable")
    session = "sso%08x" % random.getrandbits(32)
    with _lock:
        _sso_sessions.add(session)
    h.reply(200, _status_body(cfg), [("Set-Cookie", "%s=%s; path=/" % (LOGIN_COOKIE, session))])


def wrap_login_form(original):
    """The login form checks the account and password whatever cookies come with it (a sign-on
    cookie included); the sessions it starts are remembered."""
    def route(h):
        send_header = h.send_header

        def remember(name, value):
            if name.lower() == "set-cookie" and value.startswith(SESSION_PREFIX):
                with _lock:
                    _sessions.add(value.split(";")[0])
            send_header(name, value)
        h.send_header = remember
        return original(h)
    return route


def route_config(h):
    cfg = h.server.config
    for name, values in h.query.items():
        if name == "reset":
            with _lock:
                _issued_keys.clear()
                _sso_sessions.clear()
                _sessions.clear()
                _pages.clear()
            continue
        attr = name.replace("-", "_")
        if not hasattr(cfg, attr):
            return h.reply(400, b"unknown switch " + name.encode())
        current, value = getattr(cfg, attr), values[-1]
        if isinstance(current, bool):
            value = value in ("1", "true", "yes")
        elif isinstance(current, int):
            value = int(value)
        setattr(cfg, attr, value)
    h.reply(200, b"ok")


def _deny(h, how):
    if how == "login":
        login_redirect(h)
    elif how == "302":
        h.reply(302, b"", [("Location", "/elsewhere")])
    else:
        h.reply(int(how), b"login required")


def route_protected(h):
    always = h.query.get("always", [""])[0] == "1"
    if _logged_in(h) and not always:
        return h.reply(200, b"protected content\n")
    _deny(h, h.query.get("deny", ["401"])[0])


def _version_reply(cfg):
    reply = ('<method name="SRGetVersion" type="response"><output result="1">'
             '<version>%s</version></output></method>' % cfg.repo_version)
    kind = cfg.version_reply
    if kind == "malformed":
        return reply[:-len("</method>")].encode()
    if kind == "deep":
        # The version inside 272 levels of elements, all within the 2047 bytes the agent reads.
        return reply.replace("</output>", "<b>" * 270 + "</b>" * 270 + "</output>").encode()
    if kind == "noversion":
        return b'<method name="SRGetVersion" type="response"><output result="1"/></method>'
    if kind == "longcut":
        return ("<!--" + "x" * 3000 + "-->" + reply).encode()
    if kind == "longtail":
        return (reply + " " * 3000).encode()
    return reply.encode()


def route_version(first):
    def route(h):
        cfg = h.server.config
        if cfg.version_delay_ms:
            time.sleep(cfg.version_delay_ms / 1000.0)
        if first and cfg.version_first_404:
            return h.reply(404, b"not found")
        if not _logged_in(h):
            if cfg.version_protected:
                return _deny(h, cfg.version_protected)
            if not cfg.no_login:
                return login_redirect(h)
        if cfg.version_status != 200:
            return h.reply(cfg.version_status, b"repository failure")
        ok = (h.headers.get("Content-Type", "").lower().startswith("text/xml")
              and b'name="SRGetVersion"' in h.body)
        if not ok:
            return h.reply(400, b"not a version call")
        reply = _version_reply(cfg)
        if cfg.version_reply == "ok" and cfg.xml_form != "compact":
            reply = xmlform.write(ET.fromstring(reply), cfg.xml_form)
        if cfg.version_reply in faultroutes.HOSTILE_KINDS:
            return faultroutes.write_hostile(h, cfg.version_reply, reply)
        h.reply(200, reply, [], cfg.xml_content_type)
    return route


def _session_required(route):
    def wrapped(h):
        if h.server.config.no_login or _logged_in(h):
            return route(h)
        login_redirect(h)
    return wrapped


def protect(routes):
    """The repository's own routes answer a request without a session with the redirect to the
    login page (the version routes do so themselves, as --version-protected allows)."""
    for key, route in list(routes.items()):
        path = key[1]
        if path.startswith("/ktrepository/") and key not in _VERSION_ROUTES:
            routes[key] = _session_required(route)


# ---------------------------------------------------------------------------------------------
# Plug-in


def add_arguments(sv):
    g = sv.add_argument_group("login, single sign-on and repository version")
    g.add_argument("--server-kind", choices=("1", "2", "other", "none"), default="2",
                   help="HTTPServer= line of the status page")
    g.add_argument("--status-page-status", type=int, default=200)
    g.add_argument("--status-page-hang", action="store_true")
    g.add_argument("--status-page-delay-ms", type=int, default=0)
    g.add_argument("--status-page-answer", default="",
                   help="a hostile answer (faultroutes.py) carrying the status page")
    g.add_argument("--getkey-status", type=int, default=200)
    g.add_argument("--getkey-no-newline", action="store_true")
    g.add_argument("--repo-version", default="7.3.0-12")
    g.add_argument("--version-first-404", action="store_true")
    g.add_argument("--version-status", type=int, default=200)
    g.add_argument("--version-reply", default="ok",
                   choices=("ok", "malformed", "deep", "noversion", "longcut", "longtail")
                   + faultroutes.HOSTILE_KINDS,
                   help="the version method's reply, or a hostile answer (faultroutes.py) "
                        "carrying the reply \"ok\" gives")
    g.add_argument("--version-protected", default="",
                   help="without a login cookie deny as /protected's deny= does")
    g.add_argument("--version-delay-ms", type=int, default=0)
    g.add_argument("--no-login", action="store_true",
                   help="the repository's routes answer without a login session")
    g.add_argument("--header-case", default="as-is", choices=("as-is", "lower", "upper"),
                   help="letter case of the answers' header names")
    g.add_argument("--xml-form", default="compact", choices=xmlform.FORMS,
                   help="how the version and catalog answers are written")
    g.add_argument("--xml-content-type", default="text/xml",
                   help="content type of the version and catalog answers")


def install(routes):
    routes[("GET", "/_config")] = route_config
    routes[("GET", "/proxy/jystatusreport")] = route_status_report
    routes[("GET", "/Proxy/GetKey")] = route_get_key
    routes[("GET", "/proxy/SSO")] = route_sso
    routes[("POST", "/proxy/ssllogin")] = wrap_login_form(routes[("POST", "/proxy/ssllogin")])
    routes[("GET", "/protected")] = route_protected
    routes[("POST", "/protected")] = route_protected
    routes[("POST", "/cgi-bin/ktrepository/cgi")] = route_version(True)
    routes[("POST", "/ktrepository")] = route_version(False)


_VERSION_ROUTES = (("POST", "/cgi-bin/ktrepository/cgi"), ("POST", "/ktrepository"))

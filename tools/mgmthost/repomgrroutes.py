"""Repository-manager pages of the management-host stand-in: the web pages of the repository
server that the agent shows through its proxy. Plugged into mgmthost.py like loginroutes.py.

  GET /ktrepository/catalog                      the manager's start page
  GET /ktrepository/catalog?legacyuri=/ktrepository/packages.htm[&sort=S][&rows=N]
                                                 the package page (N package rows, default 6)
  GET /ktrepository/catalog?view=bundles         the bundle page
  GET /ktrepository/pages/about.htm              a page reached by a relative link
  GET /ktrepository/nul.htm                      a page with a NUL byte in its middle

Between them the pages hold every text the agent's proxy rewrites: links through the
manager's CGI path with its "legacyuri" parameter, catalog links, the style sheet, the two
scripts, the twelve status icons, "//" in a link, "ktrepository" in text and links, and links
that turn into "ktagent/ktagent" on the way. Every link of a page leads, once rewritten, to
another of these pages through the proxy or to one of the agent's own resources.

Switch (also through /_config?repomgr-answer=...):
  --repomgr-answer ok      the pages as above
                   <number> that status with an error page of the manager
                   nobody   the connection is closed without an answer
                   empty    200 without a body
                   hang     no answer until the stand-in stops
                   <hostile> a hostile answer of faultroutes.py carrying the page
  --repomgr-login          the pages ask for the login cookie first (302 to the login page),
                           even with --no-login
"""

import urllib.parse

import faultroutes
import loginroutes

ICONS = ("crit", "info", "major", "minor", "norm", "unk")

HEAD = ('<html><head><title>%s - ktrepository manager</title>'
        '<link rel="stylesheet" type="text/css" href="ktrepmgr.css">'
        '<script type="text/javascript" src="/ktrepository/timedate.js"></script>'
        '<script type="text/vbscript" src="timedate.vb"></script></head><body>')
TAIL = ('<p class="foot"><a id="home" href="/cgi-bin/ktrepository/cgi">Start page</a> '
        '<a id="help" href="/ktrepository/help">Help</a></p></body></html>')


def start_page():
    icons = "".join('<img id="i13-%s" src="img/status_%s_13x13.gif" alt="%s">' % (i, i, i)
                    for i in ICONS)
    return (HEAD % "Start" +
            '<h1>Welcome to the ktrepository manager</h1>'
            '<p id="clock"><script type="text/javascript" src="timedate.js"></script></p>'
            '<ul>'
            '<li><a id="packages" href="/cgi-bin/ktrepository/cgi?legacyuri=/ktrepository/'
            'packages.htm">Packages</a></li>'
            '<li><a id="bundles" href="/ktrepository/catalog?view=bundles">Bundles</a></li>'
            '<li><a id="about" href="pages//about.htm">About</a></li>'
            '<li><a id="sheet" href="/ktrepository/ktrepmgr.css">Style sheet</a></li>'
            '<li><a id="vbscript" href="timedate.vb">Clock script</a></li>'
            '</ul><p class="status">' + icons + '</p>' + TAIL)


def packages_page(sort, count=len(ICONS)):
    rows = "".join('<tr><td><img id="i15-%s" src="img/status_%s_15x15.gif" alt="%s"></td>'
                   '<td>pkg-%s.rpm</td></tr>' %
                   (n if n >= len(ICONS) else i, i, i, n if n >= len(ICONS) else i)
                   for n, i in ((n, ICONS[n % len(ICONS)]) for n in range(count)))
    return (HEAD % "Packages" +
            '<h1>Packages of the ktrepository</h1><p>Sorted by %s.</p>' %
            urllib.parse.quote(sort) +
            '<p><a id="sort" href="/cgi-bin/ktrepository/cgi?legacyuri=/ktrepository/'
            'packages.htm&amp;sort=date">Sort by date</a></p>'
            '<table class="list">' + rows + '</table>' + TAIL)


def bundles_page():
    return (HEAD % "Bundles" +
            '<h1>Bundles</h1><p><a id="back" href="/ktrepository/catalog">All of the '
            'catalog</a> <img id="sev" src="/ktrepository/img/status_norm_13x13.gif" '
            'alt="normal"></p>' + TAIL)


def about_page():
    return (HEAD % "About" + '<h1>About the ktrepository manager</h1>'
            '<p>Version 4.0 <a id="up" href="../cgi">Start page</a></p>' + TAIL)


def error_page(status):
    return (HEAD % "Error" + '<h1>The ktrepository manager failed</h1><p>Status %d</p>' %
            status + TAIL)


def add_arguments(sv):
    sv.add_argument("--repomgr-answer", default="ok",
                    help="answer of the repository-manager pages: ok, a status, nobody, "
                         "empty, hang or a hostile answer (faultroutes.py)")
    sv.add_argument("--repomgr-login", action="store_true",
                    help="the repository-manager pages ask for the login cookie even with "
                         "--no-login")


def _serve(h, page):
    cfg = h.server.config
    how = cfg.repomgr_answer
    if cfg.repomgr_login and not loginroutes.is_logged_in(h):
        return h.reply(302, b"", [("Location", "/dtxlogin.htm?redirect=" +
                                   urllib.parse.quote(h.path))])
    if how == "nobody":
        h.close_connection = True
        return
    if how == "hang":
        h.server.stopping.wait()
        return
    if how == "empty":
        return h.reply(200, b"", [], "text/html")
    if how in faultroutes.HOSTILE_KINDS:
        return faultroutes.write_hostile(h, how, page.encode() if isinstance(page, str) else page)
    if how != "ok":
        status = int(how)
        return h.reply(status, error_page(status).encode(), [], "text/html")
    if isinstance(page, str):
        page = page.encode()
    h.reply(200, page, [], "text/html")


def route_catalog(h):
    legacy = h.query.get("legacyuri", [""])[0]
    if legacy == "/ktrepository/packages.htm":
        rows = h.query.get("rows", [""])[0]
        count = int(rows) if rows.isdigit() else len(ICONS)
        return _serve(h, packages_page(h.query.get("sort", ["name"])[0], count))
    if h.query.get("view", [""])[0] == "bundles":
        return _serve(h, bundles_page())
    if legacy:
        return h.reply(404, b"no such page")
    _serve(h, start_page())


def install(routes):
    routes[("GET", "/ktrepository/catalog")] = route_catalog
    routes[("GET", "/ktrepository/pages/about.htm")] = lambda h: _serve(h, about_page())
    routes[("GET", "/ktrepository/nul.htm")] = lambda h: _serve(
        h, b"<html><body><p>before the NUL\x00after the NUL</p></body></html>")

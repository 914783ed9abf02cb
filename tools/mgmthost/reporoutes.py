"""Repository file route of the management-host stand-in: the packages, manifests and tools
the install engine downloads. Plugged into mgmthost.py like loginroutes.py.

  GET /ktrepository/repository?file=NAME[&...]
        the file NAME of the folder --repo-dir (default: <workdir>/repository), 404 when it
        is missing or NAME is not a plain file name

Per-file answer scripts, set while the stand-in runs with --repo-script (also through
/_config?repo-script=...): "NAME:A,B,...;NAME2:..." where each request for NAME takes the next
answer and the last one stays. An answer is a status number (200 serves the file, 204 and
others answer with that status and no body), "empty" (200 without a body), "drop" (the
connection is closed without an answer) or "stall" (200 with a length, a part of the body,
then silence until the stand-in stops) or "login" (302 to the login page) or a hostile answer
of faultroutes.py carrying the file. Setting the switch again starts every script anew.
--https-cert-after-file changes the main HTTPS server's certificate once a file was served.
"""

import os
import threading
import urllib.parse

import faultroutes

_lock = threading.Lock()
_state = {"script": None, "taken": {}}


def add_arguments(sv):
    sv.add_argument("--repo-dir", default="", help="folder of the repository's files")
    sv.add_argument("--repo-script", default="", help="per-file answers, NAME:A,B;NAME2:C")
    sv.add_argument("--https-cert-after-file", default="",
                    help="once a file has been served, --https-cert becomes this (and this "
                         "switch empty): what follows the download meets that certificate")


def _parse(text):
    scripts = {}
    for part in text.split(";"):
        if ":" in part:
            name, answers = part.rsplit(":", 1)
            scripts[name] = [a for a in answers.split(",") if a]
    return scripts


def _next_answer(cfg, name):
    with _lock:
        if _state["script"] != cfg.repo_script:
            _state["script"] = cfg.repo_script
            _state["taken"] = {}
        answers = _parse(cfg.repo_script).get(name)
        if not answers:
            return "200"
        n = _state["taken"].get(name, 0)
        _state["taken"][name] = n + 1
        return answers[min(n, len(answers) - 1)]


def route_repository(h):
    cfg = h.server.config
    name = h.query.get("file", [""])[0]
    folder = cfg.repo_dir or os.path.join(cfg.workdir, "repository")
    answer = _next_answer(cfg, name)
    if answer == "drop":
        h.close_connection = True
        return
    if answer == "login":
        return h.reply(302, b"", [("Location", "/dtxlogin.htm?redirect=" +
                                   urllib.parse.quote(h.path))])
    if answer == "empty":
        return h.reply(200, b"", [], "application/octet-stream")
    hostile = answer in faultroutes.HOSTILE_KINDS
    if answer not in ("200", "stall") and not hostile:
        return h.reply(int(answer), b"")
    path = os.path.join(folder, name)
    if not name or "/" in name or name in (".", "..") or not os.path.isfile(path):
        return h.reply(404, b"no such file")
    with open(path, "rb") as f:
        body = f.read()
    if hostile:
        return faultroutes.write_hostile(h, answer, body)
    if answer == "stall":
        h.send_response(200)
        h.send_header("Content-Type", "application/octet-stream")
        h.send_header("Content-Length", str(len(body) + 1))
        h.end_headers()
        h.wfile.write(body[:len(body) // 2])
        h.wfile.flush()
        h.server.stopping.wait()
        return
    h.reply(200, body, [], "application/octet-stream")
    if cfg.https_cert_after_file:
        # The next connections meet another certificate, the file's own exchange having passed.
        cfg.https_cert, cfg.https_cert_after_file = cfg.https_cert_after_file, ""


def wrap_config(original):
    """Setting --repo-script through /_config starts every script anew, even the same text."""
    def route(h):
        if "repo-script" in h.query or "repo_script" in h.query:
            with _lock:
                _state["script"] = None
        original(h)
    return route


def install(routes):
    routes[("GET", "/ktrepository/repository")] = route_repository
    if ("GET", "/_config") in routes:
        routes[("GET", "/_config")] = wrap_config(routes[("GET", "/_config")])

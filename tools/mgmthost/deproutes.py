"""Dependency check of the repository in the management-host stand-in: the RPMDependency method
the install wizard posts. Plugged into mgmthost.py like catalogroutes.py.

  POST /ktrepository/catalog?dependency=true   recorded as every request; answered by
      --dep-answer:
      ok          200: a dependency list made from the posted request and the table
                  --dep-table (JSON, read at each request), which names for a requirement the
                  package file that provides it: {"libmid": "mid-1.0-1.noarch.rpm", ...}; a
                  requirement the table does not name (or names with null) cannot be met.
                  Each "required" element belongs to the selected file whose name starts with
                  its description (the package rpm names); per file, in order of appearance:
                    <selected dependency="0" key="F">   some requirement cannot be met
                    <selected dependency="1" key="F"><dependent key="P">...  the providers
                  in the form --dep-form names:
                    indented  every element on lines of its own, with a line break inside
                              (so it keeps its end tag when the agent saves it again)
                    compact   one line, attributes in single quotes, childless elements as
                              <x/>, content type "Text/XML; Charset=UTF-8"
      notxml      200 with a body that is not well-formed XML
      deep        200 with a well-formed list whose elements nest 100,000 levels deep
      nobody      200 without a body
      silent      no answer until the client gives up
      <number>    that status with a short text body
      <hostile>   a hostile answer of faultroutes.py carrying the list "ok" would give
  Any other POST to the catalog goes on to the catalog route.

The switches change while the stand-in runs: GET /_config?dep-answer=500&dep-form=compact
"""

import json
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

import faultroutes


def add_arguments(sv):
    sv.add_argument("--dep-answer", default="ok",
                    help="answer of RPMDependency: ok, notxml, nobody, silent, a status or a "
                         "hostile answer (faultroutes.py)")
    sv.add_argument("--dep-table", default="", help="JSON file: requirement -> package file")
    sv.add_argument("--dep-form", default="indented", choices=("indented", "compact"),
                    help="how the dependency list is written")


def _table(cfg):
    if not cfg.dep_table:
        return {}
    with open(cfg.dep_table) as f:
        return json.load(f)


def _verdicts(posted, table):
    files = [f.get("name", "") for f in posted.iter("file")]
    order, verdict = [], {}
    for req in posted.iter("required"):
        needer = req.get("description", "")
        key = next((f for f in files if needer and f.startswith(needer)), needer + ".rpm")
        if key not in verdict:
            order.append(key)
            verdict[key] = {"unmet": False, "providers": []}
        provider = table.get(req.get("name", ""))
        if not provider:
            verdict[key]["unmet"] = True
        elif provider not in verdict[key]["providers"]:
            verdict[key]["providers"].append(provider)
    return order, verdict


def _indented(order, verdict):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<dependencylist>"]
    for key in order:
        v = verdict[key]
        if v["unmet"]:
            lines += ["<selected dependency=\"0\" key=%s>" % quoteattr(key), "</selected>"]
            continue
        lines.append("<selected dependency=\"1\" key=%s>" % quoteattr(key))
        for p in v["providers"]:
            lines += ["  <dependent key=%s>" % quoteattr(p), "  </dependent>"]
        lines.append("</selected>")
    lines.append("</dependencylist>")
    return ("\n".join(lines) + "\n").encode("utf-8")


def _attr(value):
    return "'" + escape(value, {"'": "&apos;", '"': "&quot;"}) + "'"


def _compact(order, verdict):
    out = "<?xml version='1.0' encoding='UTF-8'?><dependencylist>"
    for key in order:
        v = verdict[key]
        if v["unmet"]:
            out += "<selected dependency='0' key=%s/>" % _attr(key)
            continue
        out += "<selected dependency='1' key=%s>" % _attr(key)
        out += "".join("<dependent key=%s/>" % _attr(p) for p in v["providers"])
        out += "</selected>"
    return (out + "</dependencylist>").encode("utf-8")


def route_dependency(h):
    cfg = h.server.config
    how = cfg.dep_answer
    if how == "silent":
        h.server.stopping.wait(600)
        return
    if how == "notxml":
        return h.reply(200, b"<dependencylist><selected dependency=\"1\" key=", [], "text/xml")
    if how == "nobody":
        return h.reply(200, b"", [], "text/xml")
    if how == "deep":
        return h.reply(200, b'<dependencylist><selected dependency="1" key="x">' +
                       b"<d>" * 100000 + b"</d>" * 100000 + b"</selected></dependencylist>",
                       [], "text/xml")
    if how in faultroutes.HOSTILE_KINDS:
        return faultroutes.write_hostile(h, how, _indented(*_verdicts(ET.fromstring(h.body),
                                                                       _table(cfg))))
    if how != "ok":
        return h.reply(int(how), b"repository failure",
                       [("Set-Cookie", "Daltrix-ZAPQ=secretcookie; path=/")])
    try:
        posted = ET.fromstring(h.body)
    except ET.ParseError:
        return h.reply(400, b"not XML")
    order, verdict = _verdicts(posted, _table(cfg))
    if cfg.dep_form == "compact":
        return h.reply(200, _compact(order, verdict), [], "Text/XML; Charset=UTF-8")
    h.reply(200, _indented(order, verdict), [], "text/xml")


def install(routes):
    catalog = routes.get(("POST", "/ktrepository/catalog"))

    def route(h):
        if h.query.get("dependency", [""])[0] == "true":
            return route_dependency(h)
        if catalog is None:
            return h.reply(404, b"not found")
        return catalog(h)

    routes[("POST", "/ktrepository/catalog")] = route

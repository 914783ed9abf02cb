"""Repository catalog of the management-host stand-in: the SRExtendSoftwareInventory method the
agent posts its inventory to. Plugged into mgmthost.py like loginroutes.py.

  POST /ktrepository/catalog[?stamp=S]   recorded as every request; answered by --catalog-answer:
      ok          200: method/output/softwareInventory made from the posted copy and the offer
                  file (--catalog-offer, JSON, read at each request):
                    {"versions": {"<key>": [{"category": "bundle", "value": "1.1",
                                             "package": "p.rpm", "status": "1"}, ...]},
                     "status": "0", "notEqual": false,
                     "bundle": {"name": "Bundle", "packages": ["a.rpm", ...]},
                     "allSoftware": [{"category": "c", "bundle": "b.xml",
                                      "packages": ["a.rpm"]}],
                     "busy": false, "delayMs": 0}
                  (delayMs: the answer, made from the offer as read on arrival, is sent
                  that many milliseconds later). A version equal to the item's installedVer
                  is answered current (status 0), and the overall status "1" becomes "0"
                  when such versions are all that is left to update.
                  304 instead when S equals --catalog-stamp (the stamp the answer carries;
                  empty: no stamp and never 304), framed and ended as --bodiless-length and
                  --bodiless-end say (mgmthost.py); every other answer comes whatever the stamp
      malformed   200 with a body that is not well-formed
      deep        200 with a well-formed answer whose inventory nests 100,000 levels deep
      deep-utf16, deep-pi, deep-padded
                  200 with an inventory 2,000 levels deep in UTF-16 with a byte order mark,
                  behind a processing instruction named like a declaration, or in EBCDIC
                  behind a declaration padded past 4 KB
      laughs      200 with an answer whose entities expand ten levels of ten
      big-entity, big-entity-attribute, big-default
                  200 with a 1 MB answer that declares a text of 1 MB and repeats it 999
                  times: an entity referenced in the inventory's text or in an attribute
                  value, or an attribute default of 999 empty elements (a gigabyte of
                  characters once expanded)
      attributes  200 with an answer whose inventory carries 80,000 attributes
      huge        200 with a well-formed answer of --huge-catalog-mb megabytes (generated as it
                  is sent, with its length): swItems of 72 bytes, about 13,900 a megabyte, far
                  past any real catalog's few thousand
      empties, longtext, items
                  200 with a well-formed answer of a shape that costs the reader most for its
                  size (generated as it is sent, with its length; --shape-count sets N): N
                  empty elements in the inventory, one text of N characters, or a catalog of
                  N items as a repository writes one (an item with its available version and
                  package, and a category of the whole catalog naming each package); sent
                  --shape-delay-ms milliseconds after the request came
      nooutput    200 with a method element but no output
      silent      no answer until the client gives up
      <number>    that status with a short text body
      <hostile>   a hostile answer of faultroutes.py carrying the answer "ok" would give

  GET  /_catalog                         how many answers were made from the offer file so far,
                                         as JSON: {"offersRead": n} (a test that changes the
                                         offer after one was read waits for it here)

The answer's form and content type follow --xml-form and --xml-content-type (loginroutes.py).
The switches change while the stand-in runs: GET /_config?catalog-answer=500
"""

import json
import threading
import time
import xml.etree.ElementTree as ET

import faultroutes
import xmlform


def add_arguments(sv):
    sv.add_argument("--catalog-answer", default="ok",
                    help="answer of POST /ktrepository/catalog: ok, malformed, deep, deep-utf16, "
                         "deep-pi, deep-padded, laughs, big-entity, big-entity-attribute, "
                         "big-default, attributes, huge, empties, longtext, items, nooutput, silent, a "
                         "status or a hostile answer (faultroutes.py)")
    sv.add_argument("--catalog-stamp", default="stamp-1",
                    help="catalog time stamp of the answers; a request with ?stamp= equal "
                         "to it gets 304")
    sv.add_argument("--catalog-offer", default="",
                    help="JSON file of offered versions, status and bundle")
    sv.add_argument("--huge-catalog-mb", type=int, default=100,
                    help="size of the answer catalog-answer=huge, in megabytes")
    sv.add_argument("--shape-count", type=int, default=2000000,
                    help="N of the answers catalog-answer=empties, longtext and items")
    sv.add_argument("--shape-delay-ms", type=int, default=0,
                    help="milliseconds before the answers empties, longtext and items are sent")


_lock = threading.Lock()
_offers_read = 0


def _offer(cfg):
    global _offers_read
    if not cfg.catalog_offer:
        offer = {}
    else:
        with open(cfg.catalog_offer) as f:
            offer = json.load(f)
    with _lock:
        _offers_read += 1
    return offer


def route_counts(h):
    with _lock:
        text = json.dumps({"offersRead": _offers_read})
    h.reply(200, text.encode(), [], "application/json")


def _answer(posted, cfg, offer):
    source = posted.find(".//softwareInventory")
    inventory = ET.fromstring(ET.tostring(source)) if source is not None else \
        ET.Element("softwareInventory")
    installed = inventory.find("installedSoftware")
    if installed is None:
        installed = ET.SubElement(inventory, "installedSoftware")
    versions = offer.get("versions", {})
    # A version equal to the installed one is current, as a repository answers it: status 0.
    current = updates = 0
    for item in installed.iter("swItem"):
        key = item.findtext("key", "")
        offered = versions.get(key)
        if not offered:
            continue
        available = ET.SubElement(item, "availableVersions")
        for v in offered:
            a = ET.SubElement(available, "availableVersion",
                              {"category": v.get("category", "bundle"),
                               "value": v.get("value", "")})
            ET.SubElement(a, "package").text = v.get("package", "")
            value = v.get("status", "1")
            if v.get("value", "") == item.findtext("installedVer", "").strip():
                value = "0"
                current += 1
            elif value != "0":
                updates += 1
            ET.SubElement(a, "status", {"value": value})
    overall = offer.get("status", "0")
    if overall == "1" and current and not updates:
        overall = "0"  # nothing left to update
    status = ET.SubElement(installed, "status", {"value": overall})
    if offer.get("notEqual"):
        status.set("not_equal_status", "yes")
    bundle_offer = offer.get("bundle")
    if bundle_offer is not None:
        bundle = inventory.find("bundle")
        if bundle is None:
            bundle = ET.SubElement(inventory, "bundle")
        name = ET.SubElement(bundle, "name")
        ET.SubElement(name, "name_xlate", {"lang": "en"}).text = bundle_offer.get("name", "")
        packages = ET.SubElement(bundle, "packageList")
        for p in bundle_offer.get("packages", []):
            ET.SubElement(packages, "package", {"fileName": p})
    everything = ET.SubElement(inventory, "allSoftware")
    for c in offer.get("allSoftware", []):
        category = ET.SubElement(everything, "swCategory", {"name": c.get("category", "")})
        bundles = ET.SubElement(category, "bundleList")
        b = ET.SubElement(bundles, "bundle", {"fileName": c.get("bundle", "")})
        packages = ET.SubElement(b, "packageList")
        for p in c.get("packages", []):
            ET.SubElement(packages, "package", {"fileName": p})
    if cfg.catalog_stamp:
        ET.SubElement(inventory, "ktrm_catalog_timestamp").text = cfg.catalog_stamp
    if offer.get("busy"):
        ET.SubElement(inventory, "busy")
    method = ET.Element("method", {"name": "SRExtendSoftwareInventory", "type": "response"})
    output = ET.SubElement(method, "output", {"result": "1"})
    output.append(inventory)
    return xmlform.write(method, cfg.xml_form)


def _wrapped(inventory):
    return ('<method name="SRExtendSoftwareInventory" type="response"><output result="1">'
            + inventory + "</output></method>")


def _deep():
    return _wrapped("<softwareInventory>" + "<x>" * 2000 + "</x>" * 2000 + "</softwareInventory>")


def _laughs():
    entities = '<!ENTITY l0 "lol">' + "".join(
        '<!ENTITY l%d "%s">' % (i, ("&l%d;" % (i - 1)) * 10) for i in range(1, 11))
    return ("<!DOCTYPE method [" + entities + "]>"
            + _wrapped("<softwareInventory>&l10;</softwareInventory>")).encode()


def _big(where):
    text = "x" * (1 << 20)
    if where == "default":
        subset = '<!ATTLIST swItem note CDATA "%s">' % text
        inventory = "<softwareInventory>" + "<swItem/>" * 999 + "</softwareInventory>"
    else:
        subset = '<!ENTITY big "%s">' % text
        uses = "&big;" * 999
        inventory = ('<softwareInventory note="%s"/>' % uses if where == "attribute" else
                     "<softwareInventory>%s</softwareInventory>" % uses)
    return ("<!DOCTYPE method [" + subset + "]>" + _wrapped(inventory)).encode()


# Answers that try to get past the agent's limits on XML from a peer.
_HOSTILE = {
    "deep-utf16": lambda: _deep().encode("utf-16"),
    "deep-pi": lambda: ('<?xmlx encoding="UTF-16"?>' + _deep()).encode(),
    "deep-padded": lambda: ('<?xml version="1.0"' + " " * 5000 + 'encoding="IBM037"?>'
                            + _deep()).encode("cp037"),
    "laughs": _laughs,
    "big-entity": lambda: _big("text"),
    "big-entity-attribute": lambda: _big("attribute"),
    "big-default": lambda: _big("default"),
    "attributes": lambda: _wrapped(
        "<softwareInventory" + "".join(" a%d='1'" % i for i in range(80000))
        + "/>").encode(),
}


_HUGE_HEAD = (b'<method name="SRExtendSoftwareInventory" type="response"><output result="1">'
              b'<softwareInventory><installedSoftware><swItemList snmp_failed="no">')
_HUGE_TAIL = (b'</swItemList><status value="0"/></installedSoftware>'
              b'<ktrm_catalog_timestamp>huge-1</ktrm_catalog_timestamp>'
              b'</softwareInventory></output></method>')


def _huge_item(i):
    return b"<swItem><key>k%07d</key><installedVer>1.0.0-1</installedVer></swItem>" % i


def _write_huge(h, megabytes):
    """A well-formed answer of about `megabytes` MB, written in blocks as it is made."""
    count = max(1, megabytes * 1000000 // len(_huge_item(0)))
    h.send_response(200)
    h.send_header("Content-Type", "text/xml")
    h.send_header("Content-Length",
                  str(len(_HUGE_HEAD) + count * len(_huge_item(0)) + len(_HUGE_TAIL)))
    h.end_headers()
    h.wfile.write(_HUGE_HEAD)
    block = 10000
    for start in range(0, count, block):
        h.wfile.write(b"".join(_huge_item(i) for i in range(start, min(count, start + block))))
    h.wfile.write(_HUGE_TAIL)


_SHAPE_HEAD = (b'<method name="SRExtendSoftwareInventory" type="response"><output result="1">'
               b'<softwareInventory>')
_SHAPE_TAIL = (b'<ktrm_catalog_timestamp>shape-1</ktrm_catalog_timestamp>'
               b'</softwareInventory></output></method>')


def _item(i):
    key = b"pkg%06d" % i
    package = key + b"-2.0-1.noarch.rpm"
    return (b'<swItem><key>' + key + b'</key><description>Package ' + key +
            b'</description><installedVer>1.0-1</installedVer><availableVersions>'
            b'<availableVersion category="bundle" value="2.0-1"><package>' + package +
            b'</package><status value="1"/></availableVersion></availableVersions></swItem>')


def _shape_parts(how, count):
    """The answer's body as (head, count, block maker, tail): the blocks are made as sent."""
    if how == "empties":
        return _SHAPE_HEAD, count, lambda start, end: b"<a/>" * (end - start), _SHAPE_TAIL
    if how == "longtext":
        return (_SHAPE_HEAD + b"<a>", count, lambda start, end: b"x" * (end - start),
                b"</a>" + _SHAPE_TAIL)
    head = _SHAPE_HEAD + b'<installedSoftware><swItemList snmp_failed="no">'
    middle = (b'</swItemList><status value="1"/></installedSoftware><allSoftware>'
              b'<swCategory name="c"><bundleList><bundle fileName="b.xml"><packageList>' +
              b"".join(b'<package fileName="pkg%06d-2.0-1.noarch.rpm"/>' % i
                       for i in range(count)) +
              b'</packageList></bundle></bundleList></swCategory></allSoftware>')
    return head, count, lambda start, end: b"".join(_item(i) for i in range(start, end)), \
        middle + _SHAPE_TAIL


def _write_shape(h, how, count):
    head, count, block_of, tail = _shape_parts(how, count)
    block = 100000 if how != "items" else 1000
    length = len(head) + len(tail) + sum(
        len(block_of(s, min(count, s + block))) for s in range(0, count, block)) \
        if how == "items" else len(head) + len(tail) + count * (4 if how == "empties" else 1)
    h.send_response(200)
    h.send_header("Content-Type", "text/xml")
    h.send_header("Content-Length", str(length))
    h.end_headers()
    h.wfile.write(head)
    for start in range(0, count, block):
        h.wfile.write(block_of(start, min(count, start + block)))
    h.wfile.write(tail)


def route_catalog(h):
    cfg = h.server.config
    how = cfg.catalog_answer
    if how == "silent":
        time.sleep(600)
        return
    cookie = [("Set-Cookie", "KtrCatalog=answer; path=/")]
    hostile = how in faultroutes.HOSTILE_KINDS
    if how not in ("ok", "malformed", "deep", "nooutput", "huge", "empties", "longtext",
                   "items") + tuple(_HOSTILE) \
            and not hostile:
        return h.reply(int(how), b"repository failure", cookie)
    stamp = h.query.get("stamp", [None])[0]
    if how == "ok" and cfg.catalog_stamp and stamp == cfg.catalog_stamp:
        return h.reply(304, b"")
    if how == "malformed":
        return h.reply(200, b"<method><output><softwareInventory>", [], "text/xml")
    if how == "deep":
        return h.reply(200, b'<method name="SRExtendSoftwareInventory" type="response">'
                       b'<output result="1"><softwareInventory>' + b"<x>" * 100000 +
                       b"</x>" * 100000 + b"</softwareInventory></output></method>",
                       cookie, "text/xml")
    if how in _HOSTILE:
        return h.reply(200, _HOSTILE[how](), cookie, "text/xml")
    if how == "huge":
        return _write_huge(h, cfg.huge_catalog_mb)
    if how in ("empties", "longtext", "items"):
        if cfg.shape_delay_ms:
            time.sleep(cfg.shape_delay_ms / 1000.0)
        return _write_shape(h, how, cfg.shape_count)
    if how == "nooutput":
        return h.reply(200, b'<method name="SRExtendSoftwareInventory" type="response"/>',
                       cookie, "text/xml")
    try:
        posted = ET.fromstring(h.body)
    except ET.ParseError:
        return h.reply(400, b"not XML")
    offer = _offer(cfg)
    answer = _answer(posted, cfg, offer)
    if hostile:
        return faultroutes.write_hostile(h, how, answer)
    if offer.get("delayMs"):
        time.sleep(int(offer["delayMs"]) / 1000.0)
    h.reply(200, answer, cookie, cfg.xml_content_type)


def install(routes):
    routes[("POST", "/ktrepository/catalog")] = route_catalog
    routes[("GET", "/_catalog")] = route_counts

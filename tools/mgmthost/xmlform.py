"""The forms in which the management-host stand-in writes its XML answers, as real servers do.

  compact   the route's own text (one line, double quotes, "<x />" for an empty element)
  tight     one line, attributes in single quotes, empty elements as "<x/>"
  indented  a line per element indented by two blanks, attributes in single quotes, empty
            elements as "<x></x>"; text-only elements keep their text on their line
"""

import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

FORMS = ("compact", "tight", "indented")


def _attrs(element):
    return "".join(" %s='%s'" % (k, escape(v, {"'": "&apos;"})) for k, v in element.attrib.items())


def _tight(element):
    head = "<" + element.tag + _attrs(element)
    if len(element) == 0 and not element.text:
        return head + "/>"
    inner = escape(element.text or "") + "".join(_tight(c) for c in element)
    return head + ">" + inner + "</" + element.tag + ">"


def _indented(element, depth, lines):
    pad = "  " * depth
    head = pad + "<" + element.tag + _attrs(element) + ">"
    end = "</" + element.tag + ">"
    if len(element) == 0:
        lines.append(head + escape(element.text or "") + end)
        return
    lines.append(head)
    for child in element:
        _indented(child, depth + 1, lines)
    lines.append(pad + end)


def write(element, form):
    """The element as a document in the form named (bytes, UTF-8)."""
    if form == "tight":
        return ("<?xml version='1.0' encoding='UTF-8'?>" + _tight(element)).encode("utf-8")
    if form == "indented":
        lines = ["<?xml version='1.0' encoding='UTF-8'?>"]
        _indented(element, 0, lines)
        return ("\n".join(lines) + "\n").encode("utf-8")
    return b'<?xml version="1.0" encoding="UTF-8"?>' + ET.tostring(element, encoding="utf-8")

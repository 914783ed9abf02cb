"""Answers of misbehaving servers for the management-host stand-in.

Plugged into mgmthost.py: install() adds the routes.

  GET  /longline?size=N&where=status|header   a status line (where=status) or a header line
                                              (where=header) of N bytes before its line feed,
                                              then the end of the head and the body "body"
  GET  /hostile?kind=K                        the hostile answer K (below) with the body "body"
  GET  /_hostile                              the hostile answers begun and ended so far, by
                                              kind, as JSON: {"K": {"begun": n, "ended": m}}

Hostile answers, also offered by the repository's file route (--repo-script NAME:K), its
catalog method (--catalog-answer K) and its manager pages (--repomgr-answer K), each carrying
the body the route would have sent:
  location-flood   Location lines of 60 KB without end
  header-flood     distinct header lines of 60 KB without end
  blank-flood      blank lines before the status line without end
  trickle-status   the whole answer (with a header of 4 KB) one byte at a time, TRICKLE_S apart
  trickle-body     the head at once, the body (4 KB longer) one byte at a time
  cut-body         a Content-Length one more than the body, then the end of the connection
  cut-head         the status line and a header, then the end of the connection
  long-length      a Content-Length that wraps 32 bits (4294967296 + the body's length)
  negative-length  Content-Length -1
  endless          no Content-Length and body bytes without end
  nul-header       a header line holding a NUL byte (and a length after it)
  slow-endless     no Content-Length, the body at SLOW_RATE bytes a second (just above the
                   client's minimum of 1 KiB a second), then blanks at that rate without end
  chunked          the body in the chunked transfer coding (HTTP/1.1, chunks of CHUNK bytes,
                   a chunk extension, the last chunk and a trailer), as an HTTP/1.1 server
                   sends it
  chunked-gzip     the body gzip-compressed (Content-Encoding), then sent chunked
  gzip             the body gzip-compressed, with Content-Encoding: gzip and its length
  cut-unframed     no Content-Length, the first half of the body, then the end of the connection
                   (over TLS without close_notify: whether the body is whole cannot be told)
  reset-unframed   no Content-Length, the first half of the body, then a reset
Each sends until the client goes away or the stand-in stops, and ends without close_notify.
Header names follow --header-case.
"""

import gzip
import json
import socket
import struct
import threading
import time

TRICKLE_S = 0.05
SLOW_RATE = 1600
SLOW_STEP_S = 0.1
CHUNK = 1000
HOSTILE_KINDS = ("location-flood", "header-flood", "blank-flood", "trickle-status",
                 "trickle-body", "cut-body", "cut-head", "long-length", "negative-length",
                 "endless", "nul-header", "slow-endless", "chunked", "chunked-gzip", "gzip",
                 "cut-unframed", "reset-unframed")

_lock = threading.Lock()
_counts = {}  # kind -> {"begun": n, "ended": m}


def _write(h, data):
    """False once the client has gone."""
    try:
        h.wfile.write(data)
        h.wfile.flush()
        return True
    except (ConnectionError, OSError):
        return False


def _flood(h, make):
    i = 0
    while not h.server.stopping.is_set() and _write(h, make(i)):
        i += 1


def _trickle(h, data):
    for i in range(len(data)):
        if h.server.stopping.wait(TRICKLE_S) or not _write(h, data[i:i + 1]):
            return


def _head(lines, version=b"HTTP/1.0"):
    return version + b" 200 OK\r\n" + b"".join(l + b"\r\n" for l in lines) + b"\r\n"


def _named(h, name, value):
    """A header line with its name in the stand-in's --header-case."""
    case = h.server.config.header_case
    if case == "lower":
        name = name.lower()
    elif case == "upper":
        name = name.upper()
    return name.encode() + b": " + value


def _chunked(body):
    out = b""
    for at in range(0, len(body), CHUNK):
        part = body[at:at + CHUNK]
        out += b"%x;ext=1\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\nX-Trailer: end\r\n\r\n"


def _slow(h, data):
    """`data`, then blanks, at SLOW_RATE bytes a second (kept to the clock, so that a late step
    sends what is due) until the client goes."""
    start = time.monotonic()
    sent = 0
    while not h.server.stopping.wait(SLOW_STEP_S):
        due = int(SLOW_RATE * (time.monotonic() - start)) - sent
        part = data[sent:sent + due]
        if not _write(h, part + b" " * (due - len(part))):
            return
        sent += due


def write_hostile(h, kind, body=b"body"):
    """Sends the hostile answer `kind` for `body` and ends the connection."""
    with _lock:
        _counts.setdefault(kind, {"begun": 0, "ended": 0})["begun"] += 1
    try:
        _write_hostile(h, kind, body)
    finally:
        with _lock:
            _counts[kind]["ended"] += 1


def _reset(h):
    """Ends the connection with a reset, before the server's own orderly shutdown could."""
    h.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    h.request.close()


def _write_hostile(h, kind, body):
    h.close_connection = True
    h.bare_close = True
    length = b"Content-Length: %d" % len(body)
    if kind == "location-flood":
        _write(h, b"HTTP/1.0 302 Found\r\n")
        _flood(h, lambda i: b"Location: /" + b"l" * 60000 + b"\r\n")
    elif kind == "header-flood":
        _write(h, b"HTTP/1.0 200 OK\r\n")
        _flood(h, lambda i: b"X-H%d: " % i + b"v" * 60000 + b"\r\n")
    elif kind == "blank-flood":
        _flood(h, lambda i: b"\r\n" * 1000)
    elif kind == "trickle-status":
        _trickle(h, _head([length, b"X-Pad: " + b"p" * 4096]) + body)
    elif kind == "trickle-body":
        padded = body + b"\0" * 4096
        if _write(h, _head([b"Content-Length: %d" % len(padded)])):
            _trickle(h, padded)
    elif kind == "cut-body":
        _write(h, _head([b"Content-Length: %d" % (len(body) + 1)]) + body)
    elif kind == "cut-head":
        _write(h, b"HTTP/1.0 200 OK\r\n" + length + b"\r\n")
    elif kind == "long-length":
        _write(h, _head([b"Content-Length: %d" % (2**32 + len(body))]) + body)
    elif kind == "negative-length":
        _write(h, _head([b"Content-Length: -1"]) + body)
    elif kind == "endless":
        if _write(h, _head([b"Content-Type: application/octet-stream"])):
            _flood(h, lambda i: b"\0" * 65536)
    elif kind == "nul-header":
        _write(h, _head([b"X-A: a\0" + length]) + body)
    elif kind == "slow-endless":
        if _write(h, _head([_named(h, "Content-Type", b"text/xml")])):
            _slow(h, body)
    elif kind == "chunked":
        _write(h, _head([_named(h, "Transfer-Encoding", b"chunked")], b"HTTP/1.1")
               + _chunked(body))
    elif kind == "chunked-gzip":
        _write(h, _head([_named(h, "Content-Encoding", b"gzip"),
                         _named(h, "Transfer-Encoding", b"chunked")], b"HTTP/1.1")
               + _chunked(gzip.compress(body)))
    elif kind == "gzip":
        packed = gzip.compress(body)
        _write(h, _head([_named(h, "Content-Encoding", b"gzip"),
                         _named(h, "Content-Length", b"%d" % len(packed))]) + packed)
    elif kind in ("cut-unframed", "reset-unframed"):
        sent = _write(h, _head([_named(h, "Content-Type", b"application/octet-stream")])
                      + body[:len(body) // 2])
        if sent and kind == "reset-unframed":
            # Time for the client to read what came, so that the reset ends it, not loses it.
            h.server.stopping.wait(0.2)
            _reset(h)
    else:
        raise ValueError("unknown hostile answer " + kind)


def route_long_line(h):
    size = int(h.query.get("size", ["0"])[0])
    where = h.query.get("where", ["header"])[0]
    if where == "status":
        head = b"HTTP/1.0 200 " + b"s" * size + b"\r\n"
    else:
        head = b"HTTP/1.0 200 OK\r\nX-Long: " + b"h" * size + b"\r\n"
    h.wfile.write(head + b"Content-Length: 4\r\n\r\nbody")
    h.close_connection = True


def route_hostile(h):
    write_hostile(h, h.query.get("kind", [""])[0])


def route_counts(h):
    with _lock:
        text = json.dumps(_counts)
    h.reply(200, text.encode(), [], "application/json")


def install(routes):
    routes[("GET", "/longline")] = route_long_line
    routes[("GET", "/hostile")] = route_hostile
    routes[("GET", "/_hostile")] = route_counts

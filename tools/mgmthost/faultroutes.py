"""Answers of misbehaving servers for the management-host stand-in.

Plugged into mgmthost.py: install() adds the routes.

  GET  /longline?size=N&where=status|header   a status line (where=status) or a header line
                                              (where=header) of N bytes before its line feed,
                                              then the end of the head and the body "body"
"""


def route_long_line(h):
    size = int(h.query.get("size", ["0"])[0])
    where = h.query.get("where", ["header"])[0]
    if where == "status":
        head = b"HTTP/1.0 200 " + b"s" * size + b"\r\n"
    else:
        head = b"HTTP/1.0 200 OK\r\nX-Long: " + b"h" * size + b"\r\n"
    h.wfile.write(head + b"Content-Length: 4\r\n\r\nbody")
    h.close_connection = True


def install(routes):
    routes[("GET", "/longline")] = route_long_line

"""Event receiver of the management-host stand-in: the URL install tasks post their completion
events to. Plugged into mgmthost.py like loginroutes.py.

  POST /events     the request is recorded (as every request) and answered as the switch
                   --event-answer says: a status number (200, 404, 500 ...), "drop" (the
                   connection is closed without an answer) or "login" (302 to the login page)

The switch changes while the stand-in runs: GET /_config?event-answer=drop
"""

import urllib.parse


def add_arguments(sv):
    sv.add_argument("--event-answer", default="200",
                    help="answer of POST /events: a status, drop or login")


def route_event(h):
    how = h.server.config.event_answer
    if how == "drop":
        h.close_connection = True
        return
    if how == "login":
        return h.reply(302, b"", [("Location", "/dtxlogin.htm?redirect=" +
                                   urllib.parse.quote(h.path))])
    h.reply(int(how), b"<ack/>", [], "text/xml")


def install(routes):
    routes[("POST", "/events")] = route_event

#!/bin/sh
# Starts the HTTP gateway and ktagent in the foreground on a sandbox root.
#   run.sh BUILDDIR ROOT [PORT [GATEWAY-OPTION...]]
set -eu
build=$(cd "${1:?usage: run.sh BUILDDIR ROOT [PORT [GATEWAY-OPTION...]]}" && pwd)
root=$(mkdir -p "${2:?}" && cd "$2" && pwd)
port=${3:-8080}
shift $(( $# < 3 ? $# : 3 ))
agent="$build/agent/ktagent"
gateway="$build/tools/httpgw/ktahttpgw"
cgi="$build/tools/cgifront/ktacgi"

if [ ! -x "$agent" ]; then
    echo "ktagent is not built yet ($agent is missing)." >&2
    exit 1
fi
"$(dirname "$0")/layout.sh" "$root"

export QVKTAROOT="$root" QVKTASYSLOGFILE="$root/syslog"
# "python" of the lite repository's catalog scripts is the shim under the root.
export PATH="$root/usr/bin:$PATH"
"$gateway" -p "$port" "$@" >"$root/gateway.log" 2>&1 &
gw=$!
trap 'kill $gw 2>/dev/null || true' EXIT INT TERM

cat <<MSG

ktagent runs in the foreground on the sandbox root $root
(its event log: $root/var/spool/daltrix/ktagent/log/ktagent.log, its syslog lines: $root/syslog).
Send a request from another terminal:

  curl 'http://127.0.0.1:$port/cgi-bin/ktagent/cgi?getdwpstatus'      # status, through the HTTP gateway
  QVKTAROOT=$root $cgi -u /ktagent/msg -q messageId=701 -v 'HTTP_ktagent_Prop=READ_ONLY:10'
                                                  # straight to the datagram socket

Open http://127.0.0.1:$port/ in a browser for the agent's pages. Stop with Ctrl-C.

MSG
QVKTADONOTFORK=yes "$agent"

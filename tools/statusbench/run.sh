#!/bin/sh
# Status queries ("getdwpstatus") with no host agent answering, so that every inventory rebuild
# waits out its SNMP time-outs: one query alone, then N sent at once, each with the seconds
# until its answer. Not a test: run by hand after a build.
#   tools/statusbench/run.sh [BUILDDIR] [N]      (default N 4)
set -eu
build=$(cd "${1:-build}" && pwd)
n=${2:-4}
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d /tmp/kta-statusbench-XXXXXX)
"$here/../sandbox/layout.sh" "$root" >/dev/null
QVKTAROOT=$root QVKTADONOTFORK=yes QVKTASYSLOGFILE=$root/syslog "$build/agent/ktagent" \
    >/dev/null 2>&1 &
agent=$!
trap 'kill $agent; wait $agent 2>/dev/null || true; rm -rf "$root"' EXIT
while [ ! -S "$root/opt/qv/ktagent/etc/sm/cache/cgi/socket0" ]; do sleep 0.1; done
sleep 0.5

# Seconds from $1 (date +%s.%N) until now.
since() { echo "$(date +%s.%N) $1" | awk '{printf "%.1f", $1 - $2}'; }
query() {
    QVKTAROOT=$root "$build/tools/cgifront/ktacgi" -u /cgi-bin/ktagent/cgi -q getdwpstatus \
        -v 'HTTP_ktagent_Prop=READ_ONLY:10' 2>/dev/null | grep -o 'WebAppStatus: [0-9]*' || true
}

start=$(date +%s.%N)
answer=$(query)
echo "one query alone: $(since "$start") s ($answer)"
start=$(date +%s.%N)
i=1
pids=
while [ "$i" -le "$n" ]; do
    (answer=$(query); echo "query $i of $n at once: $(since "$start") s ($answer)") &
    pids="$pids $!"
    i=$((i + 1))
done
wait $pids

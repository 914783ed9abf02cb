#!/bin/sh
# The daemon's instructions per request of one route, counted by callgrind: repeatable on a
# loaded machine, where round trips are not. Starts ktagent under callgrind in a temporary
# root, sends WARM requests, zeroes the counters, sends N requests one after the other with the
# front-end command and dumps the counts (every thread of the daemon, the idle ones included).
#   tools/agentbench/callgrind.sh BUILD [help|msg|status] [N] [OUTFILE]
# Prints "instructions per request: ..."; OUTFILE (optional) keeps the dump for
# callgrind_annotate.
set -eu
build=${1:?usage: callgrind.sh BUILD [help|msg|status] [N] [OUTFILE]}
route=${2:-help}
n=${3:-300}
out=${4:-}
warm=50
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$build" && pwd)
root=$(mktemp -d /tmp/agentcg-XXXXXX)
trap 'kill "$agent" 2>/dev/null; wait "$agent" 2>/dev/null; rm -rf "$root"' EXIT
"$src/tools/sandbox/layout.sh" "$root" >/dev/null

case "$route" in
    help) args="-u /ktagent/help -v HTTP_ktagent_Prop=READ_ONLY:10" ;;
    msg) args="-u /ktagent/msg -q messageId=701 -v HTTP_ktagent_Prop=READ_ONLY:10" ;;
    status) args="-q getdwpstatus" ;;
    *) echo "unknown route $route" >&2; exit 2 ;;
esac

export QVKTAROOT="$root" QVKTADONOTFORK=yes QVKTASYSLOGFILE="$root/syslog"
valgrind --tool=callgrind --callgrind-out-file="$root/cg.out" --dump-instr=no \
    "$build/agent/ktagent" >"$root/valgrind.log" 2>&1 &
agent=$!
i=0
while [ ! -S "$root/opt/qv/ktagent/etc/sm/cache/cgi/socket0" ]; do
    i=$((i + 1)); [ $i -lt 600 ] || { echo "agent did not start" >&2; exit 1; }
    sleep 0.1
done
sleep 3  # data files settled, so they are kept parsed
send() {
    k=0
    while [ $k -lt "$1" ]; do
        # shellcheck disable=SC2086
        "$build/tools/cgifront/ktacgi" -t 60000 $args >/dev/null
        k=$((k + 1))
    done
}
send $warm
callgrind_control -z "$agent" >/dev/null 2>&1
send "$n"
callgrind_control -d "$agent" >/dev/null 2>&1
sleep 1
dump=$(ls -t "$root"/cg.out.* | head -1)
total=$(sed -n 's/^summary: //p;s/^totals: //p' "$dump" | head -1)
echo "route $route: $n requests, $total instructions"
awk -v t="$total" -v n="$n" 'BEGIN { printf "instructions per request: %.0f\n", t / n }'
[ -z "$out" ] || cp "$dump" "$out"

#!/bin/sh
# Log page time through the HTTP gateway on logs of several sizes, and the agent's peak
# resident memory. Not a test: run by hand after a build.
#   tools/logpagebench/run.sh [BUILDDIR] [SIZES...]     (default sizes 1000 10000 100000)
set -eu
build=$(cd "${1:-build}" && pwd)
[ $# -gt 0 ] && shift
sizes=${*:-1000 10000 100000}
here=$(cd "$(dirname "$0")" && pwd)
port=18433
runs=5

# Median of the total times of $runs GETs of a URL, in milliseconds.
median_ms() {
    for _ in $(seq $runs); do
        curl -s -o /dev/null -w '%{time_total}\n' "$1"
    done | sort -n | awk '{t[NR]=$1} END {printf "%.1f", t[int((NR+1)/2)]*1000}'
}

# Resident memory (VmRSS, kB) after the page-1 requests and after the task and entry views.
rss_kb() { awk '/VmRSS/ {print $2}' /proc/$1/status; }

printf '%-8s %10s %10s %10s %10s %12s %12s %12s\n' entries page1_ms last_ms taskid_ms entryId_ms \
    rss_page1_kB rss_views_kB peak_rss_kB
for n in $sizes; do
    root=$(mktemp -d /tmp/kta-logbench-XXXXXX)
    "$here/../sandbox/layout.sh" "$root" >/dev/null
    entry=$(QVKTAROOT=$root "$build/tools/logpagebench/logfill" "$n")
    mv "$root/var/spool/daltrix/ktagent/log/logfill.log" "$root/var/spool/daltrix/ktagent/log/ktagent.log"
    QVKTAROOT=$root QVKTADONOTFORK=yes QVKTASYSLOGFILE=$root/syslog "$build/agent/ktagent" \
        >/dev/null 2>&1 &
    agent=$!
    QVKTAROOT=$root "$build/tools/httpgw/ktahttpgw" -p $port >/dev/null 2>&1 &
    gw=$!
    while [ ! -S "$root/opt/qv/ktagent/etc/sm/cache/cgi/socket0" ]; do sleep 0.1; done
    sleep 0.5
    base=http://127.0.0.1:$port
    p1=$(median_ms "$base/ktagent/log")
    rss1=$(rss_kb $agent)
    last=$(median_ms "$base/ktagent/log?page=999999999")
    task=$(median_ms "$base/ktagent/log?taskid=BENCH$((n / 20))")
    one=$(median_ms "$base/ktagent/log?entryId=$entry")
    rss2=$(rss_kb $agent)
    listed=$(curl -s "$base/ktagent/log" | grep -o '[0-9]* entries in the log' | cut -d' ' -f1)
    [ "$listed" -ge "$n" ] || echo "warning: the agent lists $listed entries, not $n" >&2
    rss=$(awk '/VmHWM/ {print $2}' /proc/$agent/status)
    printf '%-8s %10s %10s %10s %10s %12s %12s %12s\n' "$n" "$p1" "$last" "$task" "$one" "$rss1" \
        "$rss2" "$rss"
    kill $gw $agent
    wait $agent 2>/dev/null || true
    rm -rf "$root"
done

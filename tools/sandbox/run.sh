#!/bin/sh
# Starts the HTTP gateway and ktagent in the foreground on a sandbox root.
#   run.sh BUILDDIR ROOT [PORT [GATEWAY-OPTION...]]
# REPOSITORY=standin also starts the repository and management-host stand-in on port 7443 of a
# loopback address, gives the agent its CA and points the settings at it; SNMP=standin (the
# default with REPOSITORY=standin) starts a loopback snmpd whose software table lists the
# packages of the sandbox's own rpm database.
# One run serves a root at a time: while one runs (or an agent started elsewhere answers on the
# root's socket), or when the gateway's port or the SNMP port is taken, the script refuses to
# start. The settings and files a stand-in session changes are put back when it ends, or at the
# next start when it could not.
# With READY_FILE set, the script writes "port=P repository=A" to it once the agent answers.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILDDIR ROOT [PORT [GATEWAY-OPTION...]]}" && pwd)
root=$(mkdir -p "${2:?}" && cd "$2" && pwd)
port=${3:-8080}
shift $(( $# < 3 ? $# : 3 ))
REPOSITORY=${REPOSITORY:-}
SNMP=${SNMP:-$([ "$REPOSITORY" = standin ] && echo standin || true)}
agent="$build/agent/ktagent"
gateway="$build/tools/httpgw/ktahttpgw"
cgi="$build/tools/cgifront/ktacgi"
setup="$build/config-tool/ktasetup"
certs="$build/tools/mgmthost/certs"
etc="$root/opt/qv/ktagent/etc"

case "$REPOSITORY" in ''|standin) ;; *) echo "REPOSITORY must be empty or standin" >&2; exit 2 ;; esac
case "$SNMP" in ''|standin) ;; *) echo "SNMP must be empty or standin" >&2; exit 2 ;; esac
for program in "$agent" "$gateway" "$cgi"; do
    if [ ! -x "$program" ]; then
        echo "$(basename "$program") is not built yet ($program is missing)." >&2
        exit 1
    fi
done

# The lock is held by this script and everything it starts, so a run whose script was killed
# still counts while its agent lives.
exec 9>>"$root/run.lock"
if ! flock -n 9; then
    echo "Another 'make run' already serves the sandbox $root: not started." >&2
    echo "Stop that one first (Ctrl-C in its terminal), or use another sandbox (make run SANDBOX=...)." >&2
    exit 1
fi
if QVKTAROOT="$root" "$cgi" -u /ktagent/msg -q messageId=701 \
       -v 'HTTP_ktagent_Prop=READ_ONLY:10' >/dev/null 2>&1; then
    echo "A ktagent started outside 'make run' already serves the sandbox $root: not started." >&2
    echo "Stop that agent first." >&2
    exit 1
fi

"$here/prepare.sh" "$root"

# What a stand-in session changes (settings, CA, sign-on key, the login's cookies), as
# "name in the saved folder:path under the root".
saved="$root/standin/saved"
standin_files="ktagent.conf:opt/qv/ktagent/etc/ktagent.conf
clientca.pem:opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem
file.pem:etc/opt/qv/sslshare/file.pem
COOKIE.DAT:opt/qv/qvwrx/data/webapp-data/ktagent/COOKIE.DAT"
save_settings() {
    rm -rf "$saved.tmp"
    mkdir -p "$saved.tmp"
    for pair in $standin_files; do
        if [ -f "$root/${pair#*:}" ]; then cp -p "$root/${pair#*:}" "$saved.tmp/${pair%%:*}"; fi
    done
    mv "$saved.tmp" "$saved"
}
# A file the session found missing is removed again.
restore_settings() {
    [ -d "$saved" ] || return 0
    for pair in $standin_files; do
        path="$root/${pair#*:}"
        if [ -f "$saved/${pair%%:*}" ]; then
            cp -p "$saved/${pair%%:*}" "$path.restore" && mv "$path.restore" "$path"
        else
            rm -f "$path"
        fi
    done
    rm -rf "$saved"
}
if [ -d "$saved" ]; then
    restore_settings
    echo "The settings an earlier stand-in session left in $root are put back."
fi

export QVKTAROOT="$root" QVKTASYSLOGFILE="$root/syslog"
# "python" of the lite repository's catalog scripts and the rpm wrapper come first.
export PATH="$root/usr/bin:$PATH"
children=""
restore=""
# True while the process runs (not ended, nor ended and not yet waited for).
running() {
    case "$(ps -o stat= -p "$1" 2>/dev/null)" in ''|Z*) return 1 ;; esac
}
# Stops what the run started and puts the settings back, however the run ends: Ctrl-C, a TERM,
# or the terminal going away (HUP, which the agent ignores and snmpd takes as a reload). Not
# interrupted by a further signal; a child still running 30 s after its TERM is killed.
stop() {
    trap '' HUP INT TERM
    if [ -n "$children" ]; then
        kill $children 2>/dev/null || true
        for _ in $(seq 300); do
            alive=""
            for pid in $children; do
                if running "$pid"; then alive="$alive $pid"; fi
            done
            [ -z "$alive" ] && break
            sleep 0.1
        done
        if [ -n "$alive" ]; then kill -KILL $alive 2>/dev/null || true; fi
        for pid in $children; do wait "$pid" 2>/dev/null || true; done
    fi
    if [ -n "$restore" ]; then restore_settings || true; fi
}
trap stop EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until the log of the child PID holds a line matching the pattern; false when the child
# ends (or 10 s pass) first.
started() {
    for _ in $(seq 100); do
        grep -q -e "$3" "$2" && return 0
        case "$(ps -o stat= -p "$1" 2>/dev/null)" in ''|Z*) grep -q -e "$3" "$2"; return ;; esac
        sleep 0.1
    done
    return 1
}

# Files the agent hands over come from its page folder and, with the lite repository
# configured, from the repository folder: the text of the first active "settings" element of
# "ktrm.conf" as the agent reads it (its XML references decoded).
lite=$(python3 -c 'import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError):
    sys.exit(0)
for s in root.findall("settings") if root.tag == "ktrmoptions" else []:
    if s.get("active") == "1" and s.text:
        sys.stdout.buffer.write(s.text.encode("utf-8", "surrogateescape"))
        break' "$etc/ktrm.conf" 2>/dev/null || true)
if [ -n "$lite" ] && [ -d "$lite" ]; then
    set -- -d "$etc/sm" -d "$etc/htm" -d "$lite" "$@"
else
    lite=""
fi
"$gateway" -p "$port" "$@" >"$root/gateway.log" 2>&1 &
children="$children $!"
if ! started $! "$root/gateway.log" '^ktahttpgw: listening on'; then
    echo "The HTTP gateway did not start on port $port: not started." >&2
    cat "$root/gateway.log" >&2
    echo "Is another sandbox or program using the port? Choose another with make run PORT=..." >&2
    exit 1
fi

repository=""
if [ "$REPOSITORY" = standin ]; then
    if [ ! -f "$certs/clientca.pem" ]; then
        echo "The stand-in's certificates are not built yet ($certs)." >&2
        exit 1
    fi
    work="$root/standin"
    rm -rf "$work/work" && mkdir -p "$work/repository" "$work/work" "$work/requests"
    cp "$root/srv/packages/"*.rpm "$work/repository/" 2>/dev/null || true
    cat > "$work/offer.json" <<'OFFER'
{"versions": {"kta-sample": [{"category": "software", "value": "1.0-1",
                              "package": "kta-sample-1.0-1.noarch.rpm", "status": "1"}]},
 "status": "1"}
OFFER
    python3 "$source_dir/tools/mgmthost/mgmthost.py" serve --certs "$certs" \
        --workdir "$work/work" --fixed-ports --record "$work/requests" \
        --repo-dir "$work/repository" --catalog-offer "$work/offer.json" \
        >"$work/standin.log" 2>&1 &
    children="$children $!"
    for _ in $(seq 100); do
        repository=$(sed -n 's/^READY address=\([0-9.]*\) .*/\1/p' "$work/standin.log")
        [ -n "$repository" ] && break
        sleep 0.1
    done
    if [ -z "$repository" ]; then
        echo "The repository stand-in did not start:" >&2
        cat "$work/standin.log" >&2
        exit 1
    fi
    # The agent trusts the stand-in's CA; its sign-on key lets certificate logins work too.
    save_settings
    restore=yes
    mkdir -p "$root/opt/qv/qvwrx/data/webapp-data/ktagent" "$root/etc/opt/qv/sslshare"
    cp "$certs/clientca.pem" "$root/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"
    cp "$certs/sso.key" "$root/etc/opt/qv/sslshare/file.pem"
    QVMKPINSTALL=true QVKTAKTRMSERVER="$repository" QVKTAKTRMLOGINID=admin \
        QVKTAKTRMLOGINPASSWD=secret "$setup" >/dev/null
fi

# The agent's community search reads the process list under the root: with the SNMP stand-in
# it shows that daemon alone, so neither a test's daemon nor another sandbox's counts here;
# without it the agent asks the machine's own snmpd and reads the machine's process list.
process_list="$root/bin/ps"
rm -f "$process_list"
if [ "$SNMP" != standin ]; then
    mkdir -p "$root/bin"
    ln -s /bin/ps "$process_list"
fi
if [ "$SNMP" = standin ]; then
    snmp="$root/snmp"
    mkdir -p "$snmp/persist"
    # The software table lists the packages of the sandbox's rpm database beside the rows.
    python3 -c 'import json, sys
rows = json.load(open(sys.argv[1]))
rows["rpm"] = {"root": sys.argv[2], "dbpath": "/var/lib/rpm"}
json.dump(rows, open(sys.argv[3], "w"), indent=1)' "$here/snmprows.json" "$root" "$snmp/rows.json"
    printf '#!/bin/sh\nexec python3 %s %s\n' "$source_dir/tests/support/snmppass.py" \
        "$snmp/rows.json" > "$snmp/pass.sh"
    chmod 755 "$snmp/pass.sh"
    printf 'dontLogTCPWrappersConnects yes\nrocommunity ktasandbox\npass_persist .1.3.6.1.4.1.47311 %s\n' \
        "$snmp/pass.sh" > "$snmp/snmpd.conf"
    snmp_port=${SNMP_PORT:-16161}
    MIBS= SNMP_PERSISTENT_DIR="$snmp/persist" /usr/sbin/snmpd -f -Lo -C -c "$snmp/snmpd.conf" \
        -I -smux "udp:127.0.0.1:$snmp_port" >"$snmp/snmpd.log" 2>&1 &
    children="$children $!"
    mkdir -p "$root/bin"
    printf '#!/bin/sh\nexec /bin/ps -o command -p %s\n' "$!" > "$process_list"
    chmod 755 "$process_list"
    if ! started $! "$snmp/snmpd.log" '^NET-SNMP version'; then
        echo "The SNMP stand-in did not start on UDP port $snmp_port: not started." >&2
        cat "$snmp/snmpd.log" >&2
        echo "Is another sandbox using the port? Choose another with make run SNMP_PORT=..." >&2
        exit 1
    fi
    # Its table program starts at the first question and reads the sandbox's rpm database:
    # asked once here with a long wait, so that on a loaded machine the agent's first inventory
    # does not meet a daemon still waiting for it.
    MIBS= /usr/bin/snmpget -v1 -c ktasandbox -t 30 -r 0 "udp:127.0.0.1:$snmp_port" \
        .1.3.6.1.4.1.47311.2.2.4.2.0 >/dev/null 2>&1 || true
    export QVKTASNMPPORT="$snmp_port"
fi

cat <<MSG

ktagent runs in the foreground on the sandbox root $root
(its event log: $root/var/spool/daltrix/ktagent/log/ktagent.log, its syslog lines: $root/syslog).
MSG
[ -n "$repository" ] && cat <<MSG
The repository stand-in answers at https://$repository:7443 (account admin, password secret;
its log and the requests it received: $root/standin/). The settings it needs are put back
when this run ends.
MSG
[ -n "$lite" ] && echo "The lite repository serves $lite."
cat <<MSG
Send a request from another terminal:

  curl -i 'http://127.0.0.1:$port/cgi-bin/ktagent/cgi?getdwpstatus'   # status, through the HTTP gateway
  QVKTAROOT=$root $cgi -u /ktagent/msg -q messageId=701 -v 'HTTP_ktagent_Prop=READ_ONLY:10'
                                                  # straight to the datagram socket

Open http://127.0.0.1:$port/ in a browser for the agent's pages. Stop with Ctrl-C.

MSG
if [ -n "${READY_FILE:-}" ]; then
    (
        for _ in $(seq 300); do
            if QVKTAROOT="$root" "$cgi" -u /ktagent/msg -q messageId=701 \
                   -v 'HTTP_ktagent_Prop=READ_ONLY:10' >/dev/null 2>&1; then
                echo "port=$port repository=$repository" > "$READY_FILE"
                exit 0
            fi
            sleep 0.1
        done
    ) 9>&- &
    children="$children $!"
fi
# In the background so that a signal to this script ends the agent too; the agent stops on
# Ctrl-C by itself and on the TERM of the trap.
QVKTADONOTFORK=yes "$agent" &
agent_pid=$!
children="$children $agent_pid"
wait "$agent_pid"

#!/bin/sh
# Starts the HTTP gateway and ktagent in the foreground on a sandbox root.
#   run.sh BUILDDIR ROOT [PORT [GATEWAY-OPTION...]]
# REPOSITORY=standin also starts the repository and management-host stand-in on port 7443 of a
# loopback address, gives the agent its CA and points the settings at it; SNMP=standin (the
# default with REPOSITORY=standin) starts a loopback snmpd with the tests' software tables.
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
if [ ! -x "$agent" ]; then
    echo "ktagent is not built yet ($agent is missing)." >&2
    exit 1
fi
"$here/prepare.sh" "$root"

export QVKTAROOT="$root" QVKTASYSLOGFILE="$root/syslog"
# "python" of the lite repository's catalog scripts and the rpm wrapper come first.
export PATH="$root/usr/bin:$PATH"
children=""
trap 'kill $children 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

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
    mkdir -p "$root/opt/qv/qvwrx/data/webapp-data/ktagent" "$root/etc/opt/qv/sslshare"
    cp "$certs/clientca.pem" "$root/opt/qv/qvwrx/data/webapp-data/ktagent/clientca.pem"
    cp "$certs/sso.key" "$root/etc/opt/qv/sslshare/file.pem"
    QVMKPINSTALL=true QVKTAKTRMSERVER="$repository" QVKTAKTRMLOGINID=admin \
        QVKTAKTRMLOGINPASSWD=secret "$setup" >/dev/null
fi

if [ "$SNMP" = standin ]; then
    snmp="$root/snmp"
    mkdir -p "$snmp/persist"
    cp "$here/snmprows.json" "$snmp/rows.json"
    printf '#!/bin/sh\nexec python3 %s %s\n' "$source_dir/tests/support/snmppass.py" \
        "$snmp/rows.json" > "$snmp/pass.sh"
    chmod 755 "$snmp/pass.sh"
    printf 'dontLogTCPWrappersConnects yes\nrocommunity ktasandbox\npass_persist .1.3.6.1.4.1.47311 %s\n' \
        "$snmp/pass.sh" > "$snmp/snmpd.conf"
    snmp_port=${SNMP_PORT:-16161}
    MIBS= SNMP_PERSISTENT_DIR="$snmp/persist" /usr/sbin/snmpd -f -Lo -C -c "$snmp/snmpd.conf" \
        -I -smux "udp:127.0.0.1:$snmp_port" >"$snmp/snmpd.log" 2>&1 &
    children="$children $!"
    export QVKTASNMPPORT="$snmp_port"
fi

# Files the agent hands over come from its page folder and, with the lite repository
# configured, from the repository folder.
lite=$(sed -n 's:.*<settings[^>]*>\([^<]*\)</settings>.*:\1:p' "$etc/ktrm.conf" 2>/dev/null || true)
if [ -n "$lite" ] && [ -d "$lite" ]; then
    set -- -d "$etc/sm" -d "$etc/htm" -d "$lite" "$@"
else
    lite=""
fi
"$gateway" -p "$port" "$@" >"$root/gateway.log" 2>&1 &
children="$children $!"

cat <<MSG

ktagent runs in the foreground on the sandbox root $root
(its event log: $root/var/spool/daltrix/ktagent/log/ktagent.log, its syslog lines: $root/syslog).
MSG
[ -n "$repository" ] && cat <<MSG
The repository stand-in answers at https://$repository:7443 (account admin, password secret;
its log and the requests it received: $root/standin/).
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
    ) &
fi
# In the background so that a TERM to this script ends the agent too; the agent stops on
# Ctrl-C by itself and on the TERM of the trap.
QVKTADONOTFORK=yes "$agent" &
agent_pid=$!
children="$children $agent_pid"
wait "$agent_pid"

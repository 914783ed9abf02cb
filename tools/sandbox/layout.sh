#!/bin/sh
# Lays out a root for the agent: the folders it expects and the data files installed beside it.
#   layout.sh ROOT [DATADIR]
# Idempotent: data files are refreshed, state (settings, key, log) is kept.
set -eu
root=${1:?usage: layout.sh ROOT [DATADIR]}
data=${2:-$(cd "$(dirname "$0")/../../data" && pwd)}
install="$root/opt/qv/ktagent"
etc="$install/etc"

mkdir -p "$etc/sm/cache" "$install/sm/xsl" "$root/var/spool/daltrix/ktagent/log" \
         "$root/var/spool/daltrix/ktagent/temp" "$root/var/spool/daltrix/ktagent/lock" \
         "$root/opt/qv/qvwrx/data/webapp-data/ktagent" "$root/var/run"
chmod 700 "$root/var/spool/daltrix/ktagent/lock"

for f in "$data"/*; do
    name=$(basename "$f")
    case "$name" in
        ktagent.msg) cp "$f" "$etc/ktagent.msg" ;;
        ktaconv.xsl) cp "$f" "$install/sm/xsl/ktaconv.xsl" ;;          # old-log conversion
        *.xsl)       mkdir -p "$etc/sm/xsl" && cp "$f" "$etc/sm/xsl/" ;;  # page stylesheets
        sm)          cp -R "$f/." "$etc/sm/" ;;                          # xsl/, xsl.en/, htm/ ...
        htm)         mkdir -p "$etc/htm" && cp -R "$f/." "$etc/htm/" ;;  # header pages
        dummy.xml)   cp "$f" "$etc/dummy.xml" ;;                          # wizard placeholder
    esac
done

# The lite repository's outside programs: catalog scripts, XSLT processor, "python".
"$(dirname "$0")/../literepo/install.sh" "$root"

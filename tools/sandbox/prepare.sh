#!/bin/sh
# Lays out the sandbox root: the agent's folders and data files (layout.sh), an rpm that keeps
# its database and installs under the root, and the sample packages in ROOT/srv/packages, of
# which kta-sample 0.9-1 is installed in the sandbox's database whenever no kta-sample is.
#   prepare.sh ROOT
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(mkdir -p "${1:?usage: prepare.sh ROOT}" && cd "$1" && pwd)
"$here/layout.sh" "$root"

# Installs started in the sandbox go into it, never into the host's package database: the
# agent's PATH starts with ROOT/usr/bin.
mkdir -p "$root/usr/bin" "$root/var/lib/rpm"
cat > "$root/usr/bin/rpm" <<WRAP
#!/bin/sh
exec /usr/bin/rpm --root '$root' --dbpath /var/lib/rpm --force-debian "\$@"
WRAP
chmod 755 "$root/usr/bin/rpm"
if [ -z "$(ls -A "$root/var/lib/rpm")" ]; then
    /usr/bin/rpm --root "$root" --dbpath /var/lib/rpm --initdb
fi
"$here/sample.sh" "$root/srv/packages"
if ! "$root/usr/bin/rpm" -q kta-sample >/dev/null 2>&1; then
    "$root/usr/bin/rpm" -i "$root/srv/packages/kta-sample-0.9-1.noarch.rpm"
fi

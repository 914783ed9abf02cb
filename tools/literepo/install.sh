#!/bin/sh
# Installs the lite repository's outside programs (stand-ins) under a root:
#   install.sh ROOT
# the catalog and inventory-extension scripts into etc/sm/python/, the XSLT processor wrapper at
# the fixed Java path and the "python" shim into ROOT/usr/bin (put that folder first in the
# agent's PATH); the catalog directory etc/ktrm is made.
set -eu
root=${1:?usage: install.sh ROOT}
here=$(cd "$(dirname "$0")" && pwd)
python_dir="$root/opt/qv/ktagent/etc/sm/python"
java_dir="$root/usr/java/jre1.6.0_12/bin"
mkdir -p "$python_dir" "$java_dir" "$root/usr/bin" "$root/opt/qv/ktagent/etc/ktrm"
cp "$here/ktrml_create_catalog.py" "$here/ktrml_extinv_xsl.py" "$python_dir/"
cp "$here/java" "$java_dir/java"
cp "$here/python" "$root/usr/bin/python"
chmod 755 "$java_dir/java" "$root/usr/bin/python"

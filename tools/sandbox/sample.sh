#!/bin/sh
# Builds the sandbox's sample packages once: tiny noarch rpms that install one text file, the
# version the sandbox starts with and its update (both built again when one is missing, so that
# the two always hold the same files).
#   sample.sh OUTDIR      -> OUTDIR/kta-sample-0.9-1.noarch.rpm, OUTDIR/kta-sample-1.0-1.noarch.rpm
set -eu
out=${1:?usage: sample.sh OUTDIR}
mkdir -p "$out"
[ -f "$out/kta-sample-0.9-1.noarch.rpm" ] && [ -f "$out/kta-sample-1.0-1.noarch.rpm" ] && exit 0
if ! command -v rpmbuild >/dev/null 2>&1; then
    echo "sample.sh: rpmbuild is missing (Debian package rpm); no sample package" >&2
    exit 1
fi
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
for version in 0.9 1.0; do
    name=kta-sample-$version-1.noarch.rpm
    cat > "$top/sample.rpmbuild" <<RECIPE
Name: kta-sample
Version: $version
Release: 1
Summary: Sample package of the agent's sandbox
License: none
BuildArch: noarch
AutoReqProv: no
%description
A package to try the agent's installs and its lite repository with.
%install
mkdir -p %{buildroot}/opt/kta-sample
echo "installed by the agent's sandbox" > %{buildroot}/opt/kta-sample/README.txt
echo "$version-1" > %{buildroot}/opt/kta-sample/VERSION
%files
/opt/kta-sample/README.txt
/opt/kta-sample/VERSION
RECIPE
    HOME="$top" rpmbuild --quiet -bb --define "_topdir $top" --define "_dbpath $top/rpmdb" \
        "$top/sample.rpmbuild" >"$top/build.log" 2>&1 || { cat "$top/build.log" >&2; exit 1; }
    cp "$top/RPMS/noarch/$name" "$out/$name.tmp" && mv "$out/$name.tmp" "$out/$name"
done

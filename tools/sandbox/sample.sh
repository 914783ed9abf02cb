#!/bin/sh
# Builds the sandbox's sample package once: a tiny noarch rpm that installs one text file.
#   sample.sh OUTDIR      -> OUTDIR/kta-sample-1.0-1.noarch.rpm
set -eu
out=${1:?usage: sample.sh OUTDIR}
name=kta-sample-1.0-1.noarch.rpm
mkdir -p "$out"
[ -f "$out/$name" ] && exit 0
if ! command -v rpmbuild >/dev/null 2>&1; then
    echo "sample.sh: rpmbuild is missing (Debian package rpm); no sample package" >&2
    exit 1
fi
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
cat > "$top/sample.rpmbuild" <<'RECIPE'
Name: kta-sample
Version: 1.0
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
%files
/opt/kta-sample/README.txt
RECIPE
HOME="$top" rpmbuild --quiet -bb --define "_topdir $top" --define "_dbpath $top/rpmdb" \
    "$top/sample.rpmbuild" >"$top/build.log" 2>&1 || { cat "$top/build.log" >&2; exit 1; }
cp "$top/RPMS/noarch/$name" "$out/$name.tmp" && mv "$out/$name.tmp" "$out/$name"

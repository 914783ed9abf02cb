#!/bin/sh
# Builds the tool packages the install engine's tool tests fetch, once per test run:
#   make_packages.sh OUT [N]
# qvbavo-1.0.linux.tar.gz (install.sh), qvbavo-2.0.linux.tar.gz (install.sh, then
# uninstall.sh), qvlod-2.0.vlexe (unpacks stub tools with --unpack=.), qvlod-3.0-1.noarch.rpm
# (the tools below ./opt/qv/qvlod/bin) and evil.cpio (members that climb out of the folder); with N, also bench0..bench(N-1)-1.0-1.noarch.rpm.
set -eu
out=${1:?usage: make_packages.sh OUT}
mkdir -p "$out" && out=$(cd "$out" && pwd)
rm -rf "$out"
mkdir -p "$out/work"
cd "$out/work"

tool_stub() {  # a stub tool that records its arguments beside itself
    printf '#!/bin/sh\necho "$0 $*" >> "$(dirname "$0")/%s.calls"\nexit 0\n' "$1"
}

mkdir bavo1 && cd bavo1
printf '#!/bin/sh\necho "install.sh $*" >> qvbavo.log\n' > install.sh
echo readme > README && chmod 755 install.sh
tar czf "$out/qvbavo-1.0.linux.tar.gz" install.sh README
cd .. && mkdir bavo2 && cd bavo2
printf '#!/bin/sh\necho "install.sh $*" >> qvbavo.log\n' > install.sh
printf '#!/bin/sh\necho uninstall >> qvbavo.log\n' > uninstall.sh
chmod 755 install.sh uninstall.sh
tar czf "$out/qvbavo-2.0.linux.tar.gz" install.sh uninstall.sh
cd ..

# The self-extracting update tool: writes its two programs and lists them.
{
    echo '#!/bin/sh'
    echo 'case "$1" in --unpack=*) ;; *) echo "usage: --unpack=DIR" >&2; exit 2 ;; esac'
    echo 'dir=${1#--unpack=}'
    echo "cat > \"\$dir/qvlod\" <<'STUB'"
    tool_stub qvlod
    echo 'STUB'
    echo "cat > \"\$dir/SourceClient\" <<'STUB'"
    tool_stub SourceClient
    echo 'STUB'
    echo 'chmod 755 "$dir/qvlod" "$dir/SourceClient"'
    echo 'echo qvlod'
    echo 'echo SourceClient'
} > "$out/qvlod-2.0.vlexe"
chmod 644 "$out/qvlod-2.0.vlexe"

# The update tool as a noarch rpm without dependencies.
top="$out/work/rpmbuild"
mkdir -p "$top/recipes" "$top/BUILD" "$top/RPMS" "$top/SOURCES"
tool_stub qvlod > "$top/SOURCES/qvlod"
tool_stub SourceClient > "$top/SOURCES/SourceClient"
cat > "$top/recipes/qvlod.rpmbuild" <<'RECIPE'
Name: qvlod
Version: 3.0
Release: 1
Summary: update tool stand-in
License: none
BuildArch: noarch
AutoReqProv: no
%description
Stand-in of the update tool for tests.
%install
mkdir -p %{buildroot}/opt/qv/qvlod/bin
install -m 755 %{_sourcedir}/qvlod %{_sourcedir}/SourceClient %{buildroot}/opt/qv/qvlod/bin/
%files
/opt/qv/qvlod/bin/qvlod
/opt/qv/qvlod/bin/SourceClient
RECIPE
HOME="$out/work" rpmbuild --quiet -bb --define "_topdir $top" --define "_dbpath $out/work/rpmdb" \
    "$top/recipes/qvlod.rpmbuild" >/dev/null 2>&1
cp "$top/RPMS/noarch/qvlod-3.0-1.noarch.rpm" "$out/"

# Plain packages for the install step: one that installs, one whose %pre fails, a dependency
# pair (depb needs depa only by name: no Requires).
plain_rpm() {  # name scriptlet
    cat > "$top/recipes/$1.rpmbuild" <<RECIPE
Name: $1
Version: 1.0
Release: 1
Summary: test package $1
License: none
BuildArch: noarch
AutoReqProv: no
%description
Test package $1.
$2
%install
mkdir -p %{buildroot}/opt/test
echo $1 > %{buildroot}/opt/test/$1.txt
%files
/opt/test/$1.txt
RECIPE
    HOME="$out/work" rpmbuild --quiet -bb --define "_topdir $top" \
        --define "_dbpath $out/work/rpmdb" "$top/recipes/$1.rpmbuild" >/dev/null 2>&1
    cp "$top/RPMS/noarch/$1-1.0-1.noarch.rpm" "$out/"
}
# (a Lua scriptlet: a shell one would make the package need /bin/sh)
plain_rpm good ""
plain_rpm bad "%pre -p <lua>
error('bad pre-install')"
plain_rpm depa ""
plain_rpm depb ""
i=0
while [ "$i" -lt "${2:-0}" ]; do plain_rpm "bench$i" ""; i=$((i + 1)); done

# A cpio archive whose members climb out: "../escaped-up" and an absolute path below OUT.
mkdir -p cpio/inner && cd cpio/inner
echo up > ../escaped-up
mkdir -p "$out/abs" && echo abs > "$out/abs/escaped-abs"
printf '../escaped-up\n%s\n' "$out/abs/escaped-abs" | cpio -o -H newc --quiet > "$out/evil.cpio"
rm -f ../escaped-up "$out/abs/escaped-abs"
cd "$out" && rm -rf "$out/work"

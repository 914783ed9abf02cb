#!/bin/sh
# Builds the tiny noarch packages of the install wizard's tests, once per test run:
#   make_packages.sh OUT
# solo (no needs), app -> libmid (mid) -> libbase (base): a chain of three levels, clash
# (conflicts with solo), orphan (needs what nobody offers), ring (needs libring, which the
# repository answers with dud, offering nothing), dud, and solo-2.0 (newer than solo-1.0).
set -eu
out=${1:?usage: make_packages.sh OUT}
mkdir -p "$out" && out=$(cd "$out" && pwd)
rm -rf "$out"
mkdir -p "$out/work/recipes" "$out/work/BUILD" "$out/work/RPMS"
top="$out/work"

package() {  # name version extra-tags
    cat > "$top/recipes/$1-$2.rpmbuild" <<RECIPE
Name: $1
Version: $2
Release: 1
Summary: wizard test package $1
License: none
BuildArch: noarch
AutoReqProv: no
$3
%description
Wizard test package $1.
%install
mkdir -p %{buildroot}/opt/wiztest
echo $1 > %{buildroot}/opt/wiztest/$1.txt
%files
/opt/wiztest/$1.txt
RECIPE
    HOME="$top" rpmbuild --quiet -bb --define "_topdir $top" --define "_dbpath $top/rpmdb" \
        "$top/recipes/$1-$2.rpmbuild" >/dev/null 2>&1
    cp "$top/RPMS/noarch/$1-$2-1.noarch.rpm" "$out/"
}
NL='
'
package solo 1.0 ""
package solo 2.0 ""
package app 1.0 "Requires: libmid >= 1.0"
package mid 1.0 "Provides: libmid = 1.0${NL}Requires: libbase"
package base 1.0 "Provides: libbase"
package clash 1.0 "Conflicts: solo"
package orphan 1.0 "Requires: libnowhere"
package ring 1.0 "Requires: libring"
package dud 1.0 ""
rm -rf "$top"

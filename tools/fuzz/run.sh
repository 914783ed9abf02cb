#!/bin/sh
# Fuzzes the reader of XML from outside (foundation/outsidexml) with libFuzzer for FUZZ_SECONDS
# (default 600), starting from seeds around its limits. Findings land in build-fuzz/findings/.
# FUZZ_SANITIZE names the sanitizers beside the fuzzer (default undefined; address,undefined
# checks memory too, at about a hundredth of the speed, as the parser's pools are large).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${FUZZ_DIR:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-600}
sanitize=${FUZZ_SANITIZE:-undefined}
mkdir -p "$out/corpus" "$out/findings"
flags="-std=c++17 -g -O1 -I$top"
clang++ $flags -fsanitize=fuzzer,$sanitize "$top/foundation/outsidexml.cpp" \
    "$top/foundation/strutil.cpp" "$top/tools/fuzz/outsidexml_fuzz.cpp" -lxerces-c -o "$out/outsidexml_fuzz"
clang++ $flags "$top/tools/fuzz/seeds.cpp" -o "$out/seeds" -lxerces-c
"$out/seeds" "$out/corpus"
"$out/outsidexml_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
    -dict="$top/tools/fuzz/outsidexml.dict" -artifact_prefix="$out/findings/" \
    -print_final_stats=1 -detect_leaks=0 "$out/corpus"

#!/usr/bin/env bash
# Builds the module's native code (no Python layer) as one static archive for the fuzzers that
# reach deep into it: clang, AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
# coverage. Objects are rebuilt only when their source or a header changed since. A file that
# does not build with clang (GCC vector built-ins, the Python layer) is left out of the archive
# with a note; the link of a fuzzer that needs it fails.
# Usage: fuzz/build_native.sh CXX OUT  (writes OUT/native.a)
set -euo pipefail
CXX=$1
OUT=$2
JOBS=${FUZZ_JOBS:-3}
mkdir -p "$OUT/native" "$OUT/generated"
od -An -v -tx1 src/cloth/survey/survey_forest.bin | tr -s ' \n' ' ' | sed 's/ \([0-9a-f][0-9a-f]\)/0x\1,/g' \
  > "$OUT/generated/survey_forest_bytes.inc.new"
cmp -s "$OUT/generated/survey_forest_bytes.inc.new" "$OUT/generated/survey_forest_bytes.inc" 2>/dev/null \
  || mv "$OUT/generated/survey_forest_bytes.inc.new" "$OUT/generated/survey_forest_bytes.inc"
newest_header=$(find src -name '*.hpp' -printf '%T@\n' | sort -n | tail -1)
export CXX OUT newest_header
find src -name '*.cpp' ! -name '*_py.cpp' ! -path 'src/lib/*' | sort | xargs -P "$JOBS" -I{} bash -c '
  src={}; obj="$OUT/native/$(echo "${src#src/}" | tr / _).o"
  if [ -f "$obj" ] && [ "$obj" -nt "$src" ] && [ "$(stat -c %Y "$obj")" -ge "${newest_header%.*}" ]; then exit 0; fi
  "$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off \
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
    -DVH_SYSTEM_ALLOCATOR=1 -DEIGEN_DONT_PARALLELIZE -Isrc -I"$OUT/generated" -isystem /usr/include/eigen3 \
    -c "$src" -o "$obj" 2>"$obj.log" || { echo "left out: $src (see $obj.log)" >&2; rm -f "$obj"; }'
rm -f "$OUT/native.a"
ar rcs "$OUT/native.a" "$OUT"/native/*.o

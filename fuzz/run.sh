#!/usr/bin/env bash
# Builds the container fuzzer, the simulation writer's fuzzer and the follow / guided groom
# fuzzer with clang's libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs
# each for FUZZ_TIME seconds
# (default 300) over a corpus seeded from the fixture kit. Needs clang-16 and libclang-rt-16-dev
# (Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PY:-.venv/bin/python}
OUT=${FUZZ_BUILD:-build-fuzz}
CXX=${FUZZ_CXX:-$(command -v clang++-16 || command -v clang++ || true)}
if [ -z "$CXX" ]; then
  echo "clang++ not found: apt-get install clang-16 libclang-rt-16-dev" >&2
  exit 1
fi
mkdir -p "$OUT/corpus" "$OUT/crashes"
"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DVH_SYSTEM_ALLOCATOR=1 -Isrc fuzz/fuzz_container.cpp src/format/container.cpp src/format/packed.cpp src/format/encodings.cpp src/core/half.cpp \
  src/strands/strands.cpp src/core/errors.cpp src/core/memory.cpp src/core/parallel.cpp \
  -ltbb -ldl -o "$OUT/fuzz_container"
"$PY" fuzz/make_corpus.py "$OUT/corpus"
VANTO_HAIRKIT_THREADS=1 "$OUT/fuzz_container" -max_total_time="${FUZZ_TIME:-300}" -max_len=65536 -rss_limit_mb=2048 \
  -artifact_prefix="$OUT/crashes/" "$OUT/corpus" "$@"
"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DVH_SYSTEM_ALLOCATOR=1 -Isrc fuzz/fuzz_sim_writer.cpp src/cloth/guides/simulation.cpp src/core/errors.cpp src/core/memory.cpp \
  -ldl -o "$OUT/fuzz_sim_writer"
mkdir -p "$OUT/corpus_sim_writer"
"$PY" fuzz/make_corpus.py --sim-writer "$OUT/corpus_sim_writer"
"$OUT/fuzz_sim_writer" -max_total_time="${FUZZ_TIME:-300}" -max_len=8192 -rss_limit_mb=2048 \
  -artifact_prefix="$OUT/crashes/" "$OUT/corpus_sim_writer"
# The follow and guided groom fuzzer links the module's native code (fuzz/build_native.sh).
bash fuzz/build_native.sh "$CXX" "$OUT"
"$CXX" -std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -DVH_SYSTEM_ALLOCATOR=1 -Isrc -isystem /usr/include/eigen3 fuzz/fuzz_guided.cpp \
  "$OUT/native.a" -ltbb -ldl -o "$OUT/fuzz_guided"
mkdir -p "$OUT/corpus_guided"
"$PY" fuzz/make_corpus.py --guided "$OUT/corpus_guided"
VANTO_HAIRKIT_THREADS=1 "$OUT/fuzz_guided" -max_total_time="${FUZZ_TIME:-300}" -max_len=262144 -rss_limit_mb=1024 \
  -malloc_limit_mb=1024 -timeout=10 -report_slow_units=1 \
  -artifact_prefix="$OUT/crashes/" "$OUT/corpus_guided"

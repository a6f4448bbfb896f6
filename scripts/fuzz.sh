#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a fixed time
# (FUZZ_SECONDS, 20 by default), starting from the seeds in fuzz/corpus/<target>/. What a run
# finds is kept in build-fuzz/corpus/<target>/; a crash stops the script with the input saved as
# build-fuzz/crash-<target>-*. Longer by hand: FUZZ_SECONDS=3600 scripts/fuzz.sh json
# (names: json store_page local_path text content_range url; none = all).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json store_page local_path text content_range url)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTESSERA_FUZZ=ON -DTESSERA_BENCH=OFF >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  work=build-fuzz/corpus/$target
  mkdir -p "$work"
  echo "fuzz: $target for ${seconds}s"
  build-fuzz/bin/fuzz_"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build-fuzz/crash-"$target"- -print_final_stats=1 "$work" fuzz/corpus/"$target"
done

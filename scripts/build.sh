#!/usr/bin/env bash
# Configures and builds into build/ (build-sanitize/ with --sanitize, build-tsan/ with --tsan,
# build-clang/ with --clang, build-clang-sanitize/ with --clang --sanitize). TESSERA_WERROR=ON in
# the environment turns warnings into errors (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
sanitize=0 clang=0 tsan=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --clang) clang=1 ;;
    --tsan) tsan=1 ;;
    *) echo "build.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done
if [ $clang = 1 ]; then
  dir=build-clang
  flags+=(-DCMAKE_CXX_COMPILER="$(command -v clang++-14 || command -v clang++)")
fi
if [ $tsan = 1 ]; then
  dir=build-tsan
  flags+=(-DTESSERA_TSAN=ON -DTESSERA_BENCH=OFF)
fi
if [ $sanitize = 1 ]; then
  dir=$dir-sanitize
  flags=("${flags[@]/-DCMAKE_BUILD_TYPE=RelWithDebInfo/-DCMAKE_BUILD_TYPE=Debug}" -DTESSERA_SANITIZE=ON -DTESSERA_BENCH=OFF)
fi
flags+=(-DTESSERA_WERROR="${TESSERA_WERROR:-OFF}")
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" --parallel "${TESSERA_JOBS:-$(nproc)}"
# The benchmarks are built (never run) in the plain builds, so they keep compiling.
if [ $sanitize = 0 ] && [ $tsan = 0 ]; then
  cmake --build "$dir" --parallel "${TESSERA_JOBS:-$(nproc)}" --target tessera-bench-download tessera-bench-json tessera-bench-answer-memory tessera-bench-load
fi

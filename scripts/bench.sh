#!/usr/bin/env bash
# Builds the library and a benchmark in build/ and runs it; its arguments go to it. Needs a quiet
# machine for meaningful figures; never run by CI.
#   scripts/bench.sh [--reps N] [--no-nginx] [--only TEXT]   the download benchmark
#   scripts/bench.sh load [--rounds N] [--compare PATH]      start-up: dlopen against libcurl alone
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ "${1:-}" = load ]; then
  shift
  cmake --build build --parallel "$(nproc)" --target tessera tessera-bench-load
  exec build/bin/tessera-bench-load "$@"
fi
cmake --build build --parallel "$(nproc)" --target tessera tessera-bench-download
exec build/bin/tessera-bench-download "$@"

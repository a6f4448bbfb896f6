#!/usr/bin/env bash
# Builds the library and the download benchmark in build/ and runs the benchmark; its arguments go
# to it (--reps N, --no-nginx, --only TEXT). Needs a quiet machine for meaningful figures; never run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)" --target tessera tessera-bench-download
exec build/bin/tessera-bench-download "$@"

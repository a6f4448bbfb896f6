#!/usr/bin/env bash
# Builds everything, starts the loopback ad server on a free port of 127.0.0.1 and runs the demo
# host game against it. Needs no argument.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
exec build/bin/tessera-demo "$@"

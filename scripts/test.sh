#!/usr/bin/env bash
# Everything from a fresh machine to a test report: installs what the build needs, builds, runs
# every test. With --sanitize the same tests run in an AddressSanitizer/UBSan build, with --tsan in
# a ThreadSanitizer build; with --clang they are built with clang (--clang --sanitize together too).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh "$@"
dir=build
[[ " $* " == *" --clang "* ]] && dir=build-clang
[[ " $* " == *" --sanitize "* ]] && dir=$dir-sanitize
[[ " $* " == *" --tsan "* ]] && dir=build-tsan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A race fails its test (the report's exit code); children of the exit tests report theirs too.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
ctest --test-dir "$dir" --output-on-failure --parallel "${TESSERA_JOBS:-$(nproc)}" --timeout 300

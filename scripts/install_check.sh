#!/usr/bin/env bash
# Installs the library from a build with only the library (no tests, no tools) into a temporary
# prefix, then builds the host game of tests/install/ outside the tree against it twice, once with
# find_package(tessera) and once with pkg-config, and runs both. Also checks that the installed
# library carries its SONAME, its symbol node and no test double.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d /tmp/tessera-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}
# Runs a step quietly, showing its output only when it fails.
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; echo "install_check: failed: $*"; exit 1; }; }

quiet cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DTESSERA_BUILD_TESTS=OFF -DTESSERA_BUILD_TOOLS=OFF -DTESSERA_BENCH=OFF -DTESSERA_WERROR=ON
quiet cmake --build "$work/build" --parallel "${TESSERA_JOBS:-$(nproc)}"
quiet cmake --install "$work/build" --prefix "$work/prefix"

lib=$(find "$work/prefix" -name 'libtessera.so.1' | head -n1)
[ -n "$lib" ] || { echo "install_check: libtessera.so.1 was not installed"; exit 1; }
libdir=$(dirname "$lib")
readelf -d "$lib" | grep 'Library soname: \[libtessera.so.1\]' >/dev/null || { echo "install_check: no SONAME"; exit 1; }
objdump -T "$lib" | grep 'TESSERA_1 *DllGetActivationFactory' >/dev/null || { echo "install_check: no TESSERA_1 node"; exit 1; }
if nm -C --defined-only "$lib" | grep -E 'platform::(Fake|Manual|MemoryLog|MemorySettings|FixedDeviceInfo|RecordingUi|FaultySettings)'; then
  echo "install_check: the library carries test doubles"; exit 1
fi

# Every installed header stands on its own.
for header in "$work"/prefix/include/tessera/*.h; do
  echo "#include \"tessera/$(basename "$header")\"" |
    quiet "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$work/prefix/include" -x c++ -
done

# With find_package.
quiet cmake -S "$src/tests/install" -B "$work/host-cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$work/prefix"
quiet cmake --build "$work/host-cmake"
LD_LIBRARY_PATH="$libdir" "$work/host-cmake/install_host"

# With pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -o "$work/host-pc" "$src/tests/install/host.cpp" $(pkg-config --cflags --libs tessera) -ldl
LD_LIBRARY_PATH="$libdir" "$work/host-pc"
echo "install_check: ok ($(pkg-config --modversion tessera))"

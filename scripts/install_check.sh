#!/usr/bin/env bash
# Checks the library as installed, from one build with only the library (no tests, no tools):
# 1. runs the commands of the README's section "Installing and building against it" as written
#    (only the folders become temporary ones, and warnings become errors), which build and run the
#    README's host snippet against a plain prefix; the same host is also built with an rpath;
# 2. checks the installed library: SONAME, symbol node, no test double, every header alone
#    (C++17 and C++20, -Wshadow -Wconversion);
# 3. builds the host game of tests/install/ outside the tree against that prefix with
#    find_package(tessera) and with pkg-config, and runs both;
# 4. installs the same build again the way a Debian package lays it out (prefix /usr, multiarch
#    libdir, staged with DESTDIR), builds the host against the staged tree both ways, and has it
#    look up the sign-in helper and schedule a toast that a stub notifier records after it quit.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$(mktemp -d /tmp/tessera-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
cxx=${CXX:-c++}
export CXX=$cxx
unset CMAKE_BUILD_TYPE  # the README's configure must meet the default build type
jobs=${TESSERA_JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs  # the README's plain `cmake --build` too
# Runs a step quietly, showing its output only when it fails.
quiet() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; echo "install_check: failed: $*"; exit 1; }; }
die() { echo "install_check: $*"; exit 1; }

# The first fenced block of kind $2 after the heading line $1 of the README.
readme_block() {
  awk -v heading="$1" -v fence="\`\`\`$2" '
    $0 == heading { in_section = 1; next }
    in_section && !in_block && $0 == fence { in_block = 1; next }
    in_block && $0 == "```" { exit }
    in_block { print }' "$src/README.md"
}

# 1. The README's commands and snippet.
readme_block "## Using the library from a host game" cpp >"$work/host.cpp"
[ -s "$work/host.cpp" ] || die "no host snippet in the README"
readme_block "### Installing and building against it" sh >"$work/readme-commands"
[ -s "$work/readme-commands" ] || die "no install commands in the README"
# Temporary folders for the README's, this script's compiler, and warnings as errors.
sed -e "s#-S \. #-S '$src' #" -e "s#build-lib#'$work/build'#g" -e "s#/opt/tessera#$work/prefix#g" \
    -e "s#^c++ #'$cxx' -Wall -Wextra -Wshadow -Wconversion -Werror #" \
    -e "/^cmake -S/s#\$# -DTESSERA_WERROR=ON#" "$work/readme-commands" >"$work/readme-commands.sh"
grep -q "$work/prefix" "$work/readme-commands.sh" || die "the README's commands install nowhere this script knows"
mkdir -p "$work/local"
(cd "$work" && TESSERA_LOCAL_FOLDER="$work/local" bash -euo pipefail -x readme-commands.sh) >"$work/readme.log" 2>&1 ||
  { cat "$work/readme.log"; die "the README's install commands failed"; }
grep -q "No build type given: building RelWithDebInfo" "$work/readme.log" || die "no message about the default build type"
grep -q '^CMAKE_BUILD_TYPE:STRING=RelWithDebInfo$' "$work/build/CMakeCache.txt" || die "the default build is not RelWithDebInfo"
grep -q "ad system ready" "$work/readme.log" || { cat "$work/readme.log"; die "the README's host did not run"; }

lib=$(find "$work/prefix" -name 'libtessera.so.1' | head -n1)
[ -n "$lib" ] || die "libtessera.so.1 was not installed"
libdir=$(dirname "$lib")
# An rpath serves the host's dlopen too, without LD_LIBRARY_PATH.
# shellcheck disable=SC2046
quiet "$cxx" -std=c++17 -o "$work/host-rpath" "$work/host.cpp" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags tessera) -ldl -Wl,-rpath,"$libdir"
TESSERA_LOCAL_FOLDER="$work/local" quiet "$work/host-rpath"
# Without either the host prints the loader's message and fails, rather than crashing.
quiet "$cxx" -std=c++17 -o "$work/host-noload" "$work/host.cpp" -I"$work/prefix/include" -ldl
if TESSERA_LOCAL_FOLDER="$work/local" "$work/host-noload" >"$work/noload.log" 2>&1; then die "the host ran without finding the library"; fi
grep -q "^dlopen: libtessera.so.1: cannot open shared object file" "$work/noload.log" || { cat "$work/noload.log"; die "no dlopen message"; }

# 2. The installed library and headers.
readelf -d "$lib" | grep 'Library soname: \[libtessera.so.1\]' >/dev/null || die "no SONAME"
objdump -T "$lib" | grep 'TESSERA_1 *DllGetActivationFactory' >/dev/null || die "no TESSERA_1 node"
if nm -C --defined-only "$lib" | grep -E 'platform::(Fake|Manual|MemoryLog|MemorySettings|FixedDeviceInfo|RecordingUi|FaultySettings)'; then
  die "the library carries test doubles"
fi
[ -x "$work/prefix/libexec/tessera/tessera-toast" ] || die "tessera-toast is not in <prefix>/libexec/tessera"
grep -q "C++17" "$libdir/pkgconfig/tessera.pc" || die "tessera.pc does not say the headers need C++17"
# Every installed header stands on its own, also in a host that warns about shadowing and conversions.
case "$cxx" in *clang*) shadow=-Wshadow-all ;; *) shadow=-Wshadow ;; esac
for header in "$work"/prefix/include/tessera/*.h; do
  for std in c++17 c++20; do
    echo "#include \"tessera/$(basename "$header")\"" |
      quiet "$cxx" -std=$std -fsyntax-only -Wall -Wextra $shadow -Wconversion -Werror -I"$work/prefix/include" -x c++ -
  done
done

# 3. tests/install against the plain prefix, with find_package (as C++14: the target raises it to
# C++17) and with pkg-config.
build_hosts() {  # <name> <CMAKE_PREFIX_PATH> <pkg-config folder>
  quiet cmake -S "$src/tests/install" -B "$work/host-$1" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$2"
  quiet cmake --build "$work/host-$1"
  # shellcheck disable=SC2046
  quiet "$cxx" -std=c++17 -o "$work/host-$1/pc_host" "$src/tests/install/host.cpp" \
    $(PKG_CONFIG_PATH="$3" pkg-config --cflags --libs tessera) -ldl
}
build_hosts plain "$work/prefix" "$libdir/pkgconfig"
LD_LIBRARY_PATH="$libdir" TESSERA_LOCAL_FOLDER="$work/local" quiet "$work/host-plain/install_host"
LD_LIBRARY_PATH="$libdir" TESSERA_LOCAL_FOLDER="$work/local" quiet "$work/host-plain/pc_host"

# 4. A Debian-style layout from the same build: only the helper lookup's folder changes.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
stage=$work/stage
quiet cmake "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch"
quiet cmake --build "$work/build" --parallel "$jobs"
DESTDIR=$stage quiet cmake --install "$work/build"
debian_libdir=$stage/usr/lib/$multiarch
[ -e "$debian_libdir/libtessera.so.1" ] || die "libtessera.so.1 is not in usr/lib/$multiarch"
[ -x "$stage/usr/libexec/tessera/tessera-toast" ] || die "tessera-toast is not in usr/libexec/tessera"
build_hosts debian "$stage/usr" "$debian_libdir/pkgconfig"

# A service manager that takes nothing, so the toast helper must; a notifier that records.
mkdir -p "$work/stubs"
printf '#!/bin/sh\nexit 1\n' >"$work/stubs/systemd-run"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s/toast.tmp" && mv "%s/toast.tmp" "%s/toast"\n' "$work" "$work" "$work" \
  >"$work/stubs/notify-send"
chmod +x "$work/stubs/systemd-run" "$work/stubs/notify-send"
webauth=$stage/usr/libexec/tessera/tessera-webauth
for host in install_host pc_host; do
  rm -f "$work/toast"
  (unset DISPLAY WAYLAND_DISPLAY TESSERA_DEPLOYMENT
   PATH="$work/stubs:$PATH" LD_LIBRARY_PATH="$debian_libdir" TESSERA_LOCAL_FOLDER="$work/local-$host" \
     TESSERA_FACEBOOK_APP_ID=123456789012345 "$work/host-debian/$host" --helpers) >"$work/$host.log" 2>&1 ||
    { cat "$work/$host.log"; die "$host against the Debian-style layout failed"; }
  if [ -x "$webauth" ]; then
    grep -qF "sign-in window: helper $(realpath "$webauth")" "$work/$host.log" ||
      { cat "$work/$host.log"; die "$host did not find the sign-in helper in usr/libexec/tessera"; }
  else
    echo "install_check: tessera-webauth was not built (no WebKitGTK headers); its lookup is not checked"
  fi
  if grep -q "toast was not scheduled" "$work/$host.log"; then cat "$work/$host.log"; die "$host's toast was not scheduled"; fi
  # The host has quit; the helper delivers the toast two seconds after it was scheduled.
  for _ in $(seq 300); do [ -e "$work/toast" ] && break; sleep 0.1; done
  [ -e "$work/toast" ] || { cat "$work/$host.log"; die "$host's toast was not delivered after it quit"; }
  grep -qx "delivered after the host quit" "$work/toast" || { cat "$work/toast"; die "the toast lost its message"; }
done
echo "install_check: ok ($(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion tessera); plain and Debian-style layouts)"

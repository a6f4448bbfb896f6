#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing. Idempotent; downloads
# nothing but Debian packages.
set -euo pipefail

# pkg-config checks the installed tessera.pc (scripts/install_check.sh); clang-14 is CI's second
# compiler; libbenchmark-dev is for the Google Benchmark programs under bench/.
packages=(
  build-essential cmake ninja-build pkg-config clang-14
  libsqlite3-dev libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libasio-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsecret-1-dev
  # The sign-in window helper, and the virtual display its tests run under.
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
  nginx-light  # the download benchmark's web server (openssl above makes its test certificate)
  # The fuzz targets' compiler and libFuzzer.
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs what building and testing Kelvora needs (Debian 12, as root).
# Idempotent: when everything is there it touches nothing.
set -euo pipefail
packages=(
  cmake ninja-build g++ make
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64
  libcli11-dev libgtest-dev googletest libtomlplusplus-dev zlib1g-dev
  openjdk-17-jdk-headless
  llvm clang libclang-rt-14-dev
  python3
  osslsigncode icoutils openssl wixl msitools
  libh2-java rhino
  maven libmaven-plugin-tools-java libmaven-install-plugin-java maven-debian-helper
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

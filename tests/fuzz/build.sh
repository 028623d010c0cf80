#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in a build
# folder of their own: build/fuzz, or $KELVORA_FUZZ_BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${KELVORA_FUZZ_BUILD_DIR:-$root/build/fuzz}
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
if [ ! -f "$out/CMakeCache.txt" ]; then
  CC=$cc CXX=$cxx cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! log=$(cmake --build "$out" 2>&1); then
  echo "$log" >&2
  exit 1
fi
echo "$out"

#!/usr/bin/env bash
# The main job: set up, build, package the sample application for Linux,
# win32 and win64 (and a windowed win64 launcher and an MSI package of the
# win64 one), and run the Linux launcher for real.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
out=build/sample
rm -rf "$out"; mkdir -p "$out/classes"
javac -d "$out/classes" $(find examples/hello/src -name '*.java')
jar --create --file "$out/hello.jar" -C "$out/classes" .
for target in linux win32 win64; do
  case $target in linux) exe="$out/hello" ;; *) exe="$out/hello-$target.exe" ;; esac
  build/dist/kelvora-pack build --target "$target" --config examples/hello/kelvora.ini \
    --embed "$out/hello.jar" -o "$exe"
  echo "packaged $exe ($(stat -c %s "$exe") bytes)"
done
exe="$out/hello-win64-windowed.exe"
build/dist/kelvora-pack build --target win64 --windowed --config examples/hello/kelvora.ini \
  --embed "$out/hello.jar" -o "$exe"
echo "packaged $exe ($(stat -c %s "$exe") bytes, windowed)"
build/dist/kelvora-pack msi --launcher "$out/hello-win64.exe" -o "$out/hello-win64.msi" \
  --product-name "Kelvora Hello" --manufacturer "Kelvora" --version 1.0.0
echo
echo "The win64 launcher's settings table:"
build/dist/kelvora-pack inspect "$out/hello-win64.exe" | sed 's/^/  /'
echo
echo "Running the Linux launcher: $out/hello first-arg 'second arg'"
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
"$out/hello" first-arg "second arg"

#!/usr/bin/env bash
# Builds the three configurations and lays out build/dist:
#   build/dist/kelvora-pack, build/dist/stubs/{win32,win64}/kelvora.exe (console)
#   and kelvora-windowed.exe (windowed), kelvora-msi-password.dll (an MSI's
#   custom action), build/dist/stubs/linux/kelvora,
#   build/dist/kelvora-instance.jar (the Java API of forwarding launchers)
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in host win32 win64; do
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
mkdir -p build/dist/stubs/win32 build/dist/stubs/win64 build/dist/stubs/linux
cp build/win32/src/launcher/kelvora.exe build/dist/stubs/win32/kelvora.exe
cp build/win64/src/launcher/kelvora.exe build/dist/stubs/win64/kelvora.exe
cp build/win32/src/launcher/kelvora-windowed.exe build/dist/stubs/win32/kelvora-windowed.exe
cp build/win64/src/launcher/kelvora-windowed.exe build/dist/stubs/win64/kelvora-windowed.exe
# The custom action of an MSI whose service runs as a named account.
cp build/win32/tools/msi_action/kelvora-msi-password.dll build/dist/stubs/win32/kelvora-msi-password.dll
cp build/win64/tools/msi_action/kelvora-msi-password.dll build/dist/stubs/win64/kelvora-msi-password.dll
# The shipped Linux stub without its debugging symbols (strip keeps the
# launcher's own section); a Debian package of it is then free of lintian errors.
strip -o build/dist/stubs/linux/kelvora build/host/src/launcher/kelvora
if [ -f build/host/api/kelvora-instance.jar ]; then cp build/host/api/kelvora-instance.jar build/dist/kelvora-instance.jar; fi
if [ -f build/host/tools/pack/kelvora-pack ]; then cp build/host/tools/pack/kelvora-pack build/dist/kelvora-pack; fi

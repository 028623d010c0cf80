#!/usr/bin/env bash
# Installs what building and testing Kelvora needs (Debian 12, as root).
# Idempotent: when everything is there it touches nothing.
set -euo pipefail
packages=(
  cmake ninja-build g++ make
  g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine64 wine32:i386
  libcli11-dev libgtest-dev googletest libtomlplusplus-dev zlib1g-dev
  openjdk-17-jdk-headless
  llvm clang libclang-rt-14-dev
  python3
  osslsigncode icoutils openssl wixl msitools
  # Signing with a key on a token (SoftHSM2 through OpenSSL's PKCS#11 engine); the SBOM's checks: a jar
  # with Maven coordinates, a JSON-schema validator (npm, for the CycloneDX schema files, below).
  softhsm2 libengine-pkcs11-openssl libcommons-lang3-java python3-jsonschema
  xvfb x11-apps
  libh2-java rhino
  maven libmaven-plugin-tools-java libmaven-install-plugin-java maven-debian-helper
  # The Debian package checks: systemd-analyze verifies the unit; lintian (about 100 Perl packages,
  # 5 MB to fetch, a minute to install) judges the package.
  systemd lintian
  # rpm packages: rpmbuild writes them, rpm and rpm2cpio read them back, rpmlint judges them, gpg signs them.
  rpm rpmlint cpio gpg
  # Container images: podman runs them (with runc: crun refuses this kind of machine's hybrid cgroups),
  # skopeo and umoci read their layouts back.
  podman runc skopeo umoci
  # The fonts an image's container takes with --with-fonts.
  fonts-dejavu-core
  # dpkg-shlibdeps: the Debian packages an image's runtime needs.
  dpkg-dev
  # The real-systemd bed (tests/systemd): a Debian 12 tree made by debootstrap, booted by systemd-nspawn.
  debootstrap systemd-container
)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install() {
  echo "setup: installing $*"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "$@"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  # wine32 (the 32-bit launcher's test bed) comes from the i386 architecture.
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  install "${missing[@]}"
fi

# The 32-bit Wine loader is an i386 Linux program. Where the kernel does not run those (32-bit emulation
# switched off), qemu-i386 runs them through binfmt_misc. The probe is the i386 dynamic loader of
# libc6:i386 (a wine32 dependency): it runs on its own and only prints its version.
probe=/lib/ld-linux.so.2
runs_i386() { timeout 60 "$probe" --version >/dev/null 2>&1; }
if ! runs_i386; then
  installed qemu-user || install qemu-user
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  if [ ! -e "$binfmt/qemu-i386" ]; then
    echo "setup: registering qemu-i386 for i386 programs (binfmt_misc)"
    # Magic: an ELF32 little-endian file for machine 3 (i386) of type 2 or 3; F: the interpreter is
    # opened now, so it serves every mount namespace and chroot.
    $SUDO sh -c "echo ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' > $binfmt/register"
  fi
  runs_i386 || { echo "setup: 32-bit programs cannot run here ($probe), even with qemu-i386" >&2; exit 1; }
fi

# The CycloneDX JSON schemas (with the SPDX and JSF schemas they refer to) come with npm's
# @cyclonedx/cyclonedx-library; installed below build/, never into the repository's sources.
schemas="$(cd "$(dirname "$0")/.." && pwd)/build/npm"
# npm: the machine's own where it has one (Debian's npm conflicts with a Node.js from elsewhere), else
# Debian's.
command -v npm >/dev/null 2>&1 || installed npm || install npm
if [ ! -f "$schemas/node_modules/@cyclonedx/cyclonedx-library/res/schema/bom-1.6.SNAPSHOT.schema.json" ]; then
  echo "setup: installing the CycloneDX schemas into $schemas"
  mkdir -p "$schemas"
  npm install --no-audit --no-fund --prefix "$schemas" @cyclonedx/cyclonedx-library@10 >/dev/null
fi

#!/usr/bin/env bash
# The test bed's Debian 12 tree with a real systemd and Debian's Java, made
# once and kept outside the repository (KELVORA_TESTBED, default
# /var/cache/kelvora/testbed). It is made again when it is missing or was
# made by another version of this script. Tests never boot the cache
# itself: each test group boots an overlay (or a copy) of it.
#   testbed.sh          makes the tree when needed; prints its folder
set -euo pipefail
cache=${KELVORA_TESTBED:-/var/cache/kelvora/testbed}
stamp="kelvora-testbed $(sha256sum "$0" | cut -c1-16)"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive

mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
flock 9
if [ -f "$cache/.kelvora-testbed" ] && [ "$(cat "$cache/.kelvora-testbed")" = "$stamp" ]; then
  echo "$cache"; exit 0
fi

new="$cache.new"
rm -rf "$new"
echo "testbed: making $cache (debootstrap, then Java inside the booted tree)" >&2
# libnss-systemd: a dynamic user has a name; default-jre-headless comes later,
# from inside the booted tree (its maintainer scripts need a running system).
debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,procps,libnss-systemd \
  bookworm "$new" >"$cache.log" 2>&1 || { tail -n 20 "$cache.log" >&2; exit 1; }

machine="kvbed-make-$$"
setsid systemd-nspawn -q --register=no --keep-unit -D "$new" -b --machine "$machine" \
  </dev/null >"$cache.boot.log" 2>&1 &
nspawn=$!
cleanup() { kill -TERM "$nspawn" 2>/dev/null || true; wait "$nspawn" 2>/dev/null || true; }
trap cleanup EXIT
leader=
for _ in $(seq 1 300); do
  leader=$(pgrep -P "$nspawn" -x systemd || true)
  [ -n "$leader" ] && nsenter -t "$leader" -a systemctl is-system-running --wait >/dev/null 2>&1 && break
  leader=
  sleep 0.2
done
[ -n "$leader" ] || { echo "testbed: the tree did not boot" >&2; tail -n 20 "$cache.boot.log" >&2; exit 1; }
inside() { nsenter -t "$leader" -a env -i PATH="$PATH" DEBIAN_FRONTEND=noninteractive "$@"; }
inside apt-get update -q >>"$cache.log" 2>&1
inside apt-get install -y -q --no-install-recommends default-jre-headless >>"$cache.log" 2>&1 ||
  { tail -n 20 "$cache.log" >&2; exit 1; }
inside apt-get clean
inside systemctl poweroff || true
wait "$nspawn" 2>/dev/null || true
trap - EXIT

echo "$stamp" >"$new/.kelvora-testbed"
rm -rf "$cache"
mv "$new" "$cache"
echo "$cache"

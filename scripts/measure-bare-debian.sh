#!/usr/bin/env bash
# Measures what a newcomer's first ./run.sh and ./test.sh install on a bare Debian 12: builds
# a minimal system with debootstrap, installs git in it, clones this repository and runs the
# install script's two halves there, printing for each the packages installed, the download
# size and the minutes. With --build it also builds and starts the agent as ./run.sh does.
# Run as root on a Debian machine; it installs debootstrap on the host, which is the only
# package this measurement adds there and nothing else in the project needs.
#
#   scripts/measure-bare-debian.sh [--build] [ROOT]     (ROOT defaults to /var/tmp/ondrel-bare)
set -euo pipefail

build=0
if [ "${1:-}" = "--build" ]; then build=1; shift; fi
root=${1:-/var/tmp/ondrel-bare}
repo=$(cd "$(dirname "$0")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/measure-bare-debian.sh needs root (debootstrap and chroot): run it with sudo" >&2
  exit 1
fi

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

if [ ! -x "$root/usr/bin/apt-get" ]; then
  start=$(date +%s)
  debootstrap --variant=minbase bookworm "$root" "$mirror"
  echo "debootstrap: $(( ($(date +%s) - start) / 60 )) min"
fi

mounted=()
cleanup() {
  local i
  for (( i=${#mounted[@]}-1; i>=0; i-- )); do umount -l "${mounted[$i]}" || true; done
}
trap cleanup EXIT
for m in proc sys dev dev/pts; do
  if ! mountpoint -q "$root/$m"; then
    mount --bind "/$m" "$root/$m"
    mounted+=("$root/$m")
  fi
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The sources of an installed Debian 12, security updates included.
cat > "$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
# The committed state of this checkout (a worktree's .git points outside the bare system).
git -C "$repo" bundle create -q "$root/root/ondrel.bundle" HEAD

in_root() { chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb bash -c "$1"; }

# Runs one step in the bare system and prints what it installed: packages, download, minutes.
measure() {
  local name=$1 cmd=$2 before after start secs log download disk
  log="$root/root/measure-$name.log"
  before=$(in_root "dpkg-query -W -f='\${Status}\n' | grep -c 'install ok installed'")
  start=$(date +%s)
  # The CPU time too: on a shared machine the wall time says more about the neighbours.
  local TIMEFORMAT='%U %S' cpu
  { time { in_root "$cmd" 2>&1 | tee "$log"; }; } 2> "$log.time"
  secs=$(( $(date +%s) - start ))
  cpu=$(awk '{ printf "%.1f", ($1 + $2) / 60 }' "$log.time")
  after=$(in_root "dpkg-query -W -f='\${Status}\n' | grep -c 'install ok installed'")
  download=$(grep -ho 'Need to get [^ ]* [kMG]*B' "$log" | sed 's/Need to get //' | paste -sd+ - || true)
  disk=$(grep -ho '[^ ]* [kMG]*B of additional disk space' "$log" | sed 's/ of additional disk space//' | paste -sd+ - || true)
  printf '%s: %d packages, %s to download, %s on disk, %d min %02d s (%s CPU min)\n' "$name" $(( after - before )) \
    "${download:-nothing}" "${disk:-nothing more}" $(( secs / 60 )) $(( secs % 60 )) "$cpu" | tee -a "$root/root/measure-summary.txt"
}

: > "$root/root/measure-summary.txt"
measure git "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends git ca-certificates"
in_root "rm -rf /root/ondrel && git -c advice.detachedHead=false clone -q /root/ondrel.bundle /root/ondrel"
measure run "cd /root/ondrel && ./scripts/install-deps.sh"
measure test "cd /root/ondrel && ./scripts/install-deps.sh --test"
if [ "$build" -eq 1 ]; then
  measure build "cd /root/ondrel && cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null && cmake --build build/release --target ondrel -j ${ONDREL_BUILD_JOBS:-3}"
fi
echo
cat "$root/root/measure-summary.txt"

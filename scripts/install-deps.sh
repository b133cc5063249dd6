#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: asks apt only
# for what is missing, and refreshes the package lists only then.
# --bench adds the peers of bench/run.sh (nginx, wrk, ImageMagick, simdjson); CI never needs them.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config ccache
  libboost1.81-dev nlohmann-json3-dev
  libpng-dev libturbojpeg0-dev libicu-dev libssl-dev
  libgtest-dev libgmock-dev
  curl tar gzip ca-certificates
  chromium
  libgtk-3-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-dev
  xvfb xauth openbox dbus dbus-x11 libglib2.0-bin desktop-file-utils xdotool wmctrl
)

if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx wrk imagemagick libsimdjson-dev)
fi

# Node.js and npm build the settings page; Debian's nodejs 18 is enough. A machine that
# already has node and npm (from any source) keeps them: Debian's npm would conflict.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

# The benchmark runs nginx as a program of its own; the system service that the package may
# have started on the way is not wanted.
if [[ " ${missing[*]} " == *" nginx "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
fi

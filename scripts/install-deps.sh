#!/usr/bin/env bash
# Installs the Debian packages that are missing, by need:
#   scripts/install-deps.sh           building and running the agent (./run.sh)
#   scripts/install-deps.sh --test    and the tests: GoogleTest, Chromium, the virtual desktop (./test.sh, .ci/run)
#   scripts/install-deps.sh --bench   and the peers of bench/run.sh (nginx, wrk, ImageMagick, simdjson); CI never needs them
# Idempotent: asks apt only for what is missing, and refreshes the package lists only then.
set -euo pipefail

# Building the agent, its tray and settings window; at run time curl, tar and gzip fetch and
# unpack the private Node.js, and wmctrl brings Figma to the front. ccache for every build, so
# that run.sh and test.sh compile with the same settings whichever came first, and a later
# build redoes only what changed.
packages=(
  cmake g++ ninja-build pkg-config ccache
  libboost1.81-dev nlohmann-json3-dev
  libpng-dev libdeflate-dev libturbojpeg0-dev libicu-dev libssl-dev
  curl tar gzip ca-certificates
  libgtk-3-dev libayatana-appindicator3-dev libwebkit2gtk-4.1-dev
  wmctrl
)

for arg in "$@"; do
  case $arg in
    --test)
      # The test programs, the browser tests and the desktop tests' own Xvfb, window manager
      # and session bus, and the desktop's link opener.
      packages+=(
        make
        libgtest-dev libgmock-dev
        chromium
        xvfb xauth openbox dbus dbus-x11 libglib2.0-bin desktop-file-utils xdotool xdg-utils
      ) ;;
    --bench) packages+=(nginx wrk imagemagick libsimdjson-dev) ;;
    *) echo "scripts/install-deps.sh: unknown option $arg (use --test or --bench)" >&2; exit 2 ;;
  esac
done

# Node.js and npm build the settings page; for that Debian's nodejs 18 is enough (the agent
# runs the AI tools on a Node.js 22 of its own, which it downloads at first start when the
# machine's is older). A machine that already has node and npm (from any source) keeps them:
# Debian's npm would conflict.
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

apt_line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "Packages are missing and there is no sudo: as root, run  su -c '$apt_line'" >&2
    echo "then start this again as yourself." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
if ! "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
   ! "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "Installing the packages failed; as root, run: $apt_line" >&2
  exit 1
fi

# The benchmark runs nginx as a program of its own; the system service that the package may
# have started on the way is not wanted.
if [[ " ${missing[*]} " == *" nginx "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
fi

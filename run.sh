#!/usr/bin/env bash
# Builds what is missing (Release) and starts the agent in the foreground.
#   ONDREL_BUILD_JOBS=N caps the compilers at once, as for ./test.sh.
# Through sudo, root installs the packages only: the build and the agent run as the user who
# called it, with that user's home, sign-ins and desktop.
set -euo pipefail
cd "$(dirname "$0")"

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  ./scripts/install-deps.sh
  # What an earlier run as root left in the checkout would keep the user's build from writing.
  for d in build ui/node_modules ui/dist; do
    if [ -e "$d" ]; then chown -R "$SUDO_USER": "$d"; fi
  done
  uid=$(id -u "$SUDO_USER")
  desktop=()
  for v in DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_CURRENT_DESKTOP; do
    if [ -n "${!v:-}" ]; then desktop+=("$v=${!v}"); fi
  done
  # sudo leaves out the session's own folder and bus; they are the user's anyway.
  if [ -d "/run/user/$uid" ]; then
    desktop+=("XDG_RUNTIME_DIR=/run/user/$uid")
    if [ -S "/run/user/$uid/bus" ]; then desktop+=("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus"); fi
  fi
  echo "Packages are in place; building and starting Ondrel as $SUDO_USER."
  exec sudo -u "$SUDO_USER" -H env "${desktop[@]}" ONDREL_BUILD_JOBS="${ONDREL_BUILD_JOBS:-}" \
    ONDREL_PACKAGES_DONE=1 "$PWD/run.sh" "$@"
fi

if [ -z "${ONDREL_PACKAGES_DONE:-}" ]; then
  ./scripts/install-deps.sh
fi

jobs=()
if [ -n "${ONDREL_BUILD_JOBS:-}" ]; then jobs=(-j "$ONDREL_BUILD_JOBS"); fi
program=build/release/ondrel
data="$HOME/.ondrel"
# The running agent holds this lock for its whole life.
running=
if [ -e "$data/ondrel.lock" ] && ! flock -n "$data/ondrel.lock" true 2>/dev/null; then
  running=1
fi
before=$(stat -c %Y "$program" 2>/dev/null || echo none)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release "${jobs[@]}" --target ondrel

if [ -n "$running" ]; then
  # The program hands this launch to the running agent, which brings its window up.
  "./$program" "$@"
  echo "Ondrel is already running; its settings window was brought up."
  if [ "$(stat -c %Y "$program")" != "$before" ]; then
    echo "The running agent is still the earlier build: quit it (tray menu, Quit) and run ./run.sh again to start this one."
  fi
  exit 0
fi

autostart_file="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/Ondrel.desktop"
echo "Starting Ondrel. Its log: $data/logs/ondrel.log"
echo "To stop it: the tray menu's Quit, or Ctrl-C here."
if grep -Eq '"autostart"[[:space:]]*:[[:space:]]*false' "$data/settings.json" 2>/dev/null; then
  echo "Start at login is off; the settings window's \"Open at Login\" turns it on."
else
  echo "Start at login is on ($autostart_file); the settings window's \"Open at Login\" turns it off."
fi
echo "Next: in Figma, open the Ondrel plugin, choose an AI tool (Claude Code, Gemini CLI or Codex CLI) and sign in to it."
exec "./$program" "$@"

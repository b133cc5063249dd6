#!/usr/bin/env bash
# Runs ./test.sh on a machine as users have it, and fails if any test started one of the
# user's programs:
#   - an agent of theirs on 127.0.0.1:21212: a listener that answers HTTP (--listener http,
#     the default) or one that accepts connections and never answers (--listener silent);
#   - their own claude, gemini, codex, node and npm first on PATH, and (as root) claude,
#     gemini and codex installed in /usr/local/bin and /usr/bin as npm puts them: recording
#     fakes that append their arguments to a log and exit 3.
# All of it happens in a network namespace of its own (and, as root, a mount namespace whose
# /usr/bin and /usr/local/bin carry the fakes on an overlay), so neither the listener nor the
# fakes meet the real machine. The build runs first with the caller's PATH and network, as a
# user's build would; then ./test.sh runs with the fakes in place. Not part of CI: it runs the whole suite.
#   tests/host_isolation.sh [--listener http|silent] [arguments for ./test.sh...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

listener=http
if [ "${1:-}" = "--listener" ]; then
  listener=$2
  shift 2
fi

if [ -z "${ONDREL_HOST_ISOLATION_INSIDE:-}" ]; then
  # Built with the caller's PATH and network, as a user's build would be: the settings page by
  # their Node.js.
  ./scripts/install-deps.sh --test
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/test -j "${ONDREL_BUILD_JOBS:-$(nproc)}"
  command -v unshare >/dev/null || { echo "host_isolation: needs unshare (util-linux)"; exit 1; }
  if [ "$(id -u)" -eq 0 ]; then
    flags=(--net --mount)
  else
    flags=(--map-root-user --net)
  fi
  exec env ONDREL_HOST_ISOLATION_INSIDE=1 unshare "${flags[@]}" "$0" --listener "$listener" "$@"
fi

ip link set lo up
command -v python3 >/dev/null || { echo "host_isolation: needs python3 for the listener"; exit 1; }

work=$(mktemp -d /tmp/ondrel-host-isolation-XXXXXX)
calls=$work/calls.log
: >"$calls"
fake() {
  mkdir -p "$1"
  printf '#!/bin/sh\nprintf "%%s\\n" "$0 $*" >>%s\nexit 3\n' "$calls" >"$1/$2"
  chmod 755 "$1/$2"
}
for tool in claude gemini codex node npm; do fake "$work/bin" "$tool"; done

# Tools as a global npm install leaves them, in the system's own folders (root only: an
# overlay in this mount namespace; the real folders are not touched).
if [ "$(id -u)" -eq 0 ] && [ -z "${ONDREL_HOST_ISOLATION_NO_OVERLAY:-}" ]; then
  mount --make-rprivate /
  for dir in /usr/bin /usr/local/bin; do
    name=$(echo "$dir" | tr / _)
    mkdir -p "$work/upper$name" "$work/work$name"
    for tool in claude gemini codex; do fake "$work/upper$name" "$tool"; done
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/upper$name,workdir=$work/work$name" "$dir"
  done
  echo "host_isolation: claude, gemini and codex also in /usr/bin and /usr/local/bin"
fi

case "$listener" in
  http)
    python3 -u -m http.server --bind 127.0.0.1 21212 >"$work/listener.log" 2>&1 &
    ;;
  silent)
    python3 -u -c '
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 21212))
s.listen(128)
held = []
while True:
    held.append(s.accept()[0])
    print("accepted", flush=True)
' >"$work/listener.log" 2>&1 &
    ;;
  *)
    echo "host_isolation: --listener http or silent"
    exit 2
    ;;
esac
listener_pid=$!
trap 'kill "$listener_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/21212) 2>/dev/null && break
  sleep 0.1
done
(exec 3<>/dev/tcp/127.0.0.1/21212) 2>/dev/null || { echo "host_isolation: the listener did not start"; cat "$work/listener.log"; exit 1; }
echo "host_isolation: a $listener listener on 127.0.0.1:21212; fakes first on PATH: $work/bin"

# The listener logs each request (http) or connection (silent): the tests must add none.
reached_before=$(wc -l <"$work/listener.log")
set +e
PATH="$work/bin:$PATH" "$root/test.sh" "$@"
rc=$?
set -e

if [ -s "$calls" ]; then
  echo "host_isolation: FAILED: the tests started the user's programs $(wc -l <"$calls") times:"
  sort "$calls" | uniq -c | sort -rn | head -40
  exit 1
fi
reached=$(($(wc -l <"$work/listener.log") - reached_before))
if [ "$reached" -ne 0 ]; then
  echo "host_isolation: FAILED: the tests reached the listener on the machine's port 21212:"
  tail -n "$reached" "$work/listener.log"
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "host_isolation: FAILED: ./test.sh exited $rc"
  exit "$rc"
fi
echo "host_isolation: passed; none of the fakes was started and nothing reached the listener"
umount /usr/bin /usr/local/bin 2>/dev/null || true
rm -rf "$work"

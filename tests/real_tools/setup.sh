#!/usr/bin/env bash
# The plugin's setup screen with the AI tools as released today: the agent installs each
# tool's newest release with the real npm (a second install at once, and one whose npm prefix
# lies outside the folders the agent searches), signs in with no display (the link in the
# log, the sign-in command that ends early, the three-minute wait cut short by a fake browser
# that stores the tool's credentials as the tool does), signs out, and answers /health for
# each sign-in form each tool has (its OAuth files, API keys, signed out, a corrupted
# credentials file). The agent and the tools run in a network namespace of their own with only
# loopback; npm reaches the registry through registry_bridge.mjs. Prints one line per step,
# held or not, and exits non-zero when any step failed. Needs the npm registry, Node.js 20 or
# later, unshare and ip; not part of CI.
#   tests/real_tools/setup.sh [claude|gemini|codex ...]     (no argument: all three)
#   ONDREL_AGENT=PROGRAM   the agent to run (default build/test/ondrel_test_agent)
#   ONDREL_REAL_RESULTS=DIR  where the results go (default build/real_tools)
#   ONDREL_REAL_FIXTURES=DIR  where the sign-in fixtures go (default tests/fixtures/tools)
# The agent's output and log of each tool are left in build/real_tools/setup-TOOL/. What each
# release printed on each road of the setup (each step's status, sign-in and refused runs) and
# the sign-in file it wrote, ids, keys and paths masked, go to
# tests/fixtures/tools/TOOL/RELEASE/signin/, which the fake tools replay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bridge_port=18899

if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  socket=$1
  shift
  node "$here/registry_bridge.mjs" inside "$socket" "$bridge_port" &
  exec node "$here/setup.mjs" "$bridge_port" "$@"
fi

tools=("$@")
[ ${#tools[@]} -eq 0 ] && tools=(claude gemini codex)
for tool in "${tools[@]}"; do
  case $tool in claude|gemini|codex) ;; *) echo "usage: $0 [claude|gemini|codex ...]" >&2; exit 2 ;; esac
done
for program in node npm unshare ip; do
  command -v "$program" >/dev/null || { echo "real_tools: needs $program" >&2; exit 2; }
done
agent=${ONDREL_AGENT:-$root/build/test/ondrel_test_agent}
[ -x "$agent" ] || { echo "real_tools: no agent at $agent (build the target ondrel_test_agent)" >&2; exit 2; }
if [ "$(id -u)" -eq 0 ]; then
  isolate=(unshare --net --pid --fork --mount-proc)
else
  isolate=(unshare --map-root-user --net --pid --fork --mount-proc)
fi
"${isolate[@]}" true 2>/dev/null || { echo "real_tools: this machine allows no network namespace" >&2; exit 2; }

work=$(mktemp -d /var/tmp/ondrel-real-setup.XXXXXX)
bridge_pid=
trap '[ -n "$bridge_pid" ] && kill "$bridge_pid" 2>/dev/null; rm -rf "$work"' EXIT
node "$here/registry_bridge.mjs" outside "$work/registry.sock" &
bridge_pid=$!

# The system's programs without any AI tool, node or npm of the machine: the agent's own
# bin folder holds node and npm, and the tools are only where npm puts them.
mkdir -p "$work/sys"
for dir in /usr/local/bin /usr/bin /bin; do
  for program in "$dir"/*; do
    name=${program##*/}
    case " claude gemini codex node npm npx docker podman " in *" $name "*) continue ;; esac
    [ -e "$work/sys/$name" ] || ln -s "$program" "$work/sys/$name"
  done
done
node_dir=$(dirname "$(readlink -f "$(command -v node)")")
npm_cli=$(readlink -f "$(command -v npm)")

status=0
for tool in "${tools[@]}"; do
  mkdir -p "$work/$tool/bin" "$work/$tool/home"
  ln -s "$node_dir/node" "$work/$tool/bin/node"
  ln -s "$npm_cli" "$work/$tool/bin/npm"
  results=${ONDREL_REAL_RESULTS:-$root/build/real_tools}/setup-$tool
  rm -rf "$results"
  "${isolate[@]}" "$0" --inside "$work/registry.sock" "$tool" "$agent" "$work/$tool" "$work/sys" "$results" "${ONDREL_REAL_FIXTURES:-$root/tests/fixtures/tools}" || status=1
done
exit $status

#!/usr/bin/env bash
# The agent with the AI tools as released today: installs the newest release of each tool from
# the npm registry into a temporary prefix, and drives the plugin's road (settings, import of
# three PNG screenshots, analysis, two chats, a streamed chat, hypotheses, a chat after them,
# health) with the agent and that tool in a network namespace of their own, against a loopback
# stand-in of the tool's model API (standin.mjs). Prints one line per step, held or not, and
# exits non-zero when any step failed. Needs the npm registry, Node.js 20 or later, unshare and
# ip; not part of CI.
#   tests/real_tools/run.sh [claude|gemini|codex ...]     (no argument: all three)
#   ONDREL_AGENT=PROGRAM   the agent to run (default build/test/ondrel_test_agent, built when
#                          missing: the agent whose tool search stays inside its HOME)
#   ONDREL_REAL_STREAM_MS  how long the stand-in takes to stream each answer (default 5000)
#   ONDREL_REAL_CONTAINERS=1  keeps the machine's docker and podman on the agent's PATH (they
#                          decide Gemini's sandbox; left off by default, so that no run ever
#                          drives the machine's container engine)
#   ONDREL_REAL_FAULTS=429,500,overloaded,cut,stall,502  the faults of the model API to drive
#                          each tool through after the good road (default all; "none": none)
#   ONDREL_REAL_RESULTS=DIR  where the results go (default build/real_tools)
#   ONDREL_REAL_FIXTURES=DIR  where the fixtures go (default tests/fixtures/tools; another
#                          folder compares two recordings with diff -r)
# Each tool's requests as the stand-in saw them, the agent's output and its log are left in
# build/real_tools/TOOL/. What each release printed on standard output on each road is
# recorded there too (recorded/), and its fixtures, secrets and ids masked, are written to
# tests/fixtures/tools/TOOL/RELEASE/ (fixtures.mjs; one file per road, and per fault of the model API on a bad day), which the fake tools replay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  # In the namespace: only loopback, ours alone; everything started here ends with it.
  shift
  ip link set lo up
  exec node "$here/drive.mjs" "$@"
fi

declare -A packages=([claude]=@anthropic-ai/claude-code [gemini]=@google/gemini-cli [codex]=@openai/codex)
tools=("$@")
[ ${#tools[@]} -eq 0 ] && tools=(claude gemini codex)
for tool in "${tools[@]}"; do
  [ -n "${packages[$tool]:-}" ] || { echo "usage: $0 [claude|gemini|codex ...]" >&2; exit 2; }
done
for program in node npm unshare ip; do
  command -v "$program" >/dev/null || { echo "real_tools: needs $program" >&2; exit 2; }
done
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 20 ? 0 : 1)' ||
  { echo "real_tools: needs Node.js 20 or later, found $(node --version)" >&2; exit 2; }

agent=${ONDREL_AGENT:-$root/build/test/ondrel_test_agent}
if [ -z "${ONDREL_AGENT:-}" ] && [ ! -x "$agent" ]; then
  echo "real_tools: building $agent"
  # The test build needs the tests' packages; a machine set up by ./run.sh alone lacks them.
  "$root/scripts/install-deps.sh" --test
  cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DONDREL_WERROR=${ONDREL_WERROR:-OFF}" >/dev/null
  cmake --build "$root/build/test" -j "${ONDREL_BUILD_JOBS:-3}" --target ondrel_test_agent >/dev/null
fi
[ -x "$agent" ] || { echo "real_tools: no agent at $agent" >&2; exit 2; }

if [ "$(id -u)" -eq 0 ]; then
  isolate=(unshare --net --pid --fork --mount-proc)
else
  isolate=(unshare --map-root-user --net --pid --fork --mount-proc)
fi
"${isolate[@]}" true 2>/dev/null || { echo "real_tools: this machine allows no network namespace (${isolate[*]})" >&2; exit 2; }

# Outside /tmp: Codex refuses to keep its helpers under the system's temporary folder.
work=$(mktemp -d /var/tmp/ondrel-real-tools.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The system's programs without any AI tool the machine may have (only the one under test is
# on the agent's PATH) and, unless asked for, without a container engine.
without=(claude gemini codex)
[ "${ONDREL_REAL_CONTAINERS:-}" = 1 ] || without+=(docker podman)
mkdir -p "$work/sys"
for dir in /usr/local/bin /usr/bin /bin; do
  for program in "$dir"/*; do
    name=${program##*/}
    [[ " ${without[*]} " == *" $name "* ]] && continue
    [ -e "$work/sys/$name" ] || ln -s "$program" "$work/sys/$name"
  done
done

status=0
for tool in "${tools[@]}"; do
  package=${packages[$tool]}
  prefix=$work/$tool/prefix
  mkdir -p "$prefix" "$work/$tool/bin" "$work/$tool/run"
  if ! npm install --global --prefix "$prefix" --no-fund --no-audit --loglevel=error "$package@latest" >"$work/$tool/npm.log" 2>&1; then
    echo "$tool   FAIL install: npm install $package@latest: $(tail -5 "$work/$tool/npm.log")"
    status=1
    continue
  fi
  version=$(node -p "require('$prefix/lib/node_modules/$package/package.json').version")
  echo "$tool   installed $package@$version"
  results=${ONDREL_REAL_RESULTS:-$root/build/real_tools}/$tool
  rm -rf "$results"
  mkdir -p "$results/recorded"
  # The tool as the agent finds it is a recorder beside the package's own program (inside the
  # package, so that what the agent reads of the package's release stays the same): each run's
  # arguments, the fault of the model API when it started (drive.mjs keeps it in fault), its
  # standard output and how it ended ("exit N" or "signal N": perl tells them apart, where a
  # shell sees 128 + N for both, and Gemini CLI exits with the HTTP status's low byte) are kept
  # in recorded/. A run killed with its process group (the agent's time limit) leaves no .status.
  real=$(readlink -f "$prefix/bin/$tool")
  recorder=$(dirname "$real")/.ondrel-recorder
  cat >"$recorder" <<RECORDER
#!/bin/bash
n=\$(date +%s%N)-\$\$
printf '%s\\0' "\$@" >"$results/recorded/\$n.args"
cat "$results/fault" >"$results/recorded/\$n.fault" 2>/dev/null || : >"$results/recorded/\$n.fault"
perl -e '\$f = shift; system { \$ARGV[0] } @ARGV; \$s = \$?;
  open(O, ">", \$f); print O (\$s & 127 ? "signal " . (\$s & 127) : "exit " . (\$s >> 8)), "\\n"; close O;
  exit(\$s & 127 ? 128 + (\$s & 127) : \$s >> 8)' "$results/recorded/\$n.status" "$real" "\$@" | tee "$results/recorded/\$n.out"
exit "\${PIPESTATUS[0]}"
RECORDER
  chmod +x "$recorder"
  ln -s "$recorder" "$work/$tool/bin/$tool"
  ln -s "$(command -v node)" "$work/$tool/bin/node"
  ln -s "$work/sys" "$work/$tool/run/sys"
  "${isolate[@]}" "$0" --inside "$tool" "$agent" "$work/$tool/bin" "$work/$tool/run" "$results" || status=1
  fixtures=${ONDREL_REAL_FIXTURES:-$root/tests/fixtures/tools}/$tool/$version
  ONDREL_REAL_HOME=$work/$tool/run/home ONDREL_REAL_WORK=$work node "$here/fixtures.mjs" "$tool" "$version" "$results/recorded" "$fixtures" || status=1
done
exit $status

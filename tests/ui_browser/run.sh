#!/usr/bin/env bash
# Browser tests of the settings page (node --test, playwright-core, Debian's Chromium) against
# the agent as the whole-program tests start it. They run as the test programs do: in the
# tests' own environment and a network of their own (tests/support/main/run_main.cpp), so
# they pass beside a running agent and start none of the user's programs. Node.js and npm are
# the ones the build used to build the page, never the first ones on PATH.
#   ONDREL_BUILD_DIR (default build/test)
set -euo pipefail
cd "$(dirname "$0")"
export ONDREL_BUILD_DIR=${ONDREL_BUILD_DIR:-$(cd ../.. && pwd)/build/test}

skip() {
  echo "ui_browser: SKIPPED: $*"
  exit 0
}

cached() {
  sed -n "s/^$1:FILEPATH=//p" "$ONDREL_BUILD_DIR/CMakeCache.txt" 2>/dev/null
}

runner=$ONDREL_BUILD_DIR/tests/ondrel_test_run
[ -x "$runner" ] || skip "no tests/ondrel_test_run in $ONDREL_BUILD_DIR (build first)"
[ -x "$ONDREL_BUILD_DIR/ondrel_test_agent" ] || skip "no ondrel_test_agent in $ONDREL_BUILD_DIR (build first)"
[ -x "$ONDREL_BUILD_DIR/ondrel_page_server" ] || skip "no ondrel_page_server in $ONDREL_BUILD_DIR (build first)"
node=$(cached ONDREL_NODE)
npm=$(cached ONDREL_NPM)
[ -x "$node" ] || skip "the build found no node"
[ -x "$npm" ] || skip "the build found no npm"
[ -x /usr/lib/chromium/chromium ] || [ -x /usr/bin/chromium ] || skip "Debian's chromium is not installed"

# npm ci only when node_modules does not match the committed lock file; npm runs on the
# build's node.
wanted=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat node_modules/.ondrel-lock-sha256 2>/dev/null)" != "$wanted" ]; then
  PATH="$(dirname "$node"):$PATH" "$npm" ci --no-audit --no-fund --loglevel=error
  echo "$wanted" >node_modules/.ondrel-lock-sha256
fi

set +e
"$runner" --private-network "ONDREL_BUILD_DIR=$ONDREL_BUILD_DIR" -- "$node" --test "$PWD/ui.test.mjs"
rc=$?
set -e
[ "$rc" -eq 77 ] && skip "the machine allows no private network namespace (unshare -n as root, unshare -rn as a user)"
exit "$rc"

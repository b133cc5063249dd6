#!/usr/bin/env bash
# Browser tests of the settings page (node --test, playwright-core, Debian's Chromium)
# against the real agent binary. They need an agent that serves GET /health and
# GET /autostart; until it does they are skipped with a message and the run succeeds.
#   ONDREL_BUILD_DIR (default build/test), ONDREL_AGENT_BINARY (default <build>/ondrel)
set -euo pipefail
cd "$(dirname "$0")"
export ONDREL_BUILD_DIR=${ONDREL_BUILD_DIR:-$(cd ../.. && pwd)/build/test}

skip() {
  echo "ui_browser: SKIPPED: $*"
  exit 0
}

command -v node >/dev/null || skip "node is not installed"
command -v npm >/dev/null || skip "npm is not installed"
[ -x /usr/lib/chromium/chromium ] || [ -x /usr/bin/chromium ] || skip "Debian's chromium is not installed"
[ -x "${ONDREL_PAGE_SERVER:-$ONDREL_BUILD_DIR/ondrel_page_server}" ] ||
  skip "no ondrel_page_server in $ONDREL_BUILD_DIR (build first)"

# npm ci only when node_modules does not match the committed lock file.
wanted=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat node_modules/.ondrel-lock-sha256 2>/dev/null)" != "$wanted" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$wanted" >node_modules/.ondrel-lock-sha256
fi

set +e
why=$(node probe.mjs)
rc=$?
set -e
if [ "$rc" -eq 77 ]; then
  skip "the agent does not serve GET /health and GET /autostart yet: $why"
elif [ "$rc" -ne 0 ]; then
  echo "ui_browser: cannot probe the agent: $why"
  exit 1
fi

exec node --test ui.test.mjs

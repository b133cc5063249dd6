#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$jobs"
# The desktop tests (tests/platform/gtk) start their own Xvfb, window manager and session
# bus, so they run here like the others.
ctest --test-dir build/test --output-on-failure -j "$jobs" "$@"

# Marker drawing and the frames' annotation again under the address and undefined-behaviour
# sanitizers (hostile coordinates and damaged images); only those test programs, to stay quick.
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_SANITIZE=ON -DONDREL_BUILD_UI=OFF >/dev/null
cmake --build build/sanitize -j "$jobs" --target test_annotate test_server
build/sanitize/tests/test_annotate --gtest_brief=1
build/sanitize/tests/test_server --gtest_brief=1

# The settings page in Chromium against the agent (skipped, with a message, until the
# agent serves the routes the page uses).
ONDREL_BUILD_DIR="$PWD/build/test" ./tests/ui_browser/run.sh

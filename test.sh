#!/usr/bin/env bash
# Builds everything and runs every test; exits non-zero on any failure. The tests run in an
# environment of their own (tests/support/test_environment.h) and the agent in a network of
# its own, so they pass beside a running agent and start none of the user's programs
# (tests/host_isolation.sh checks that).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --test
jobs=$(nproc)
# ONDREL_BUILD_JOBS caps the compilers at once (a machine shared with other builds).
build_jobs=${ONDREL_BUILD_JOBS:-$jobs}
# ONDREL_WERROR=ON (CI) fails the builds on any compiler warning; named in every configure so
# that a later run without it does not keep it from the cache.
werror=-DONDREL_WERROR=${ONDREL_WERROR:-OFF}
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" >/dev/null
cmake --build build/test -j "$build_jobs"
# The desktop tests (tests/platform/gtk) start their own Xvfb, window manager and session
# bus, so they run here like the others.
ctest --test-dir build/test --output-on-failure -j "$jobs" "$@"

# Marker drawing and the frames' annotation again under the address and undefined-behaviour
# sanitizers (hostile coordinates and damaged images), with the server's own tests and the
# analysis engine's (the frames' annotation and the merge live there); only those test
# programs, to stay quick.
asan_tests=(test_annotate test_server test_server_analysis)
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_SANITIZE=ON -DONDREL_BUILD_UI=OFF "$werror" >/dev/null
cmake --build build/sanitize -j "$build_jobs" --target "${asan_tests[@]}"
for t in "${asan_tests[@]}"; do
  "build/sanitize/tests/$t" --gtest_brief=1
done

# The concurrency core (semaphore, channel, select, tasks, processes), the stores, the HTTP
# server, the analysis queue and the chat stream again under the thread sanitizer; only those
# test programs. Every report fails the run; tests/tsan.supp says why each of its entries is
# not a race.
tsan_tests=(test_core test_process test_jobs test_settings test_cli_setup test_server_http test_server_analysis test_server_chat)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DONDREL_TSAN=ON -DONDREL_BUILD_UI=OFF "$werror" >/dev/null
cmake --build build/tsan -j "$build_jobs" --target fake_tool "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    "build/tsan/tests/$t" --gtest_brief=1
done

# The settings page in Chromium against the agent.
ONDREL_BUILD_DIR="$PWD/build/test" ./tests/ui_browser/run.sh

#!/usr/bin/env bash
# Builds what is missing (Release) and starts the agent in the foreground.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release --target ondrel
exec ./build/release/ondrel "$@"

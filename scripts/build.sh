#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/), on BUILD_JOBS cores
# (default: all). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DFERROWAIN_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}"

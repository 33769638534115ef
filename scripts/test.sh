#!/usr/bin/env bash
# Installs what is needed, builds, starts a throwaway PostgreSQL and runs the
# whole test suite. Extra arguments are passed to ctest (for example -L unit).
#   SANITIZE=1 scripts/test.sh   the same suite built with ASan and UBSan
#   SANITIZE=thread scripts/test.sh -R ...   built with ThreadSanitizer (for
#                                 the tests that run threads; see .ci/run)
#   BUILD_JOBS=N, TEST_JOBS=N     parallel compile and test jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

build=build
extra=()
if [ "${SANITIZE:-0}" = 1 ]; then
  build=build-sanitize
  extra=(-DFERROWAIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
elif [ "${SANITIZE:-0}" = thread ]; then
  build=build-tsan
  extra=(-DFERROWAIN_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  # A race fails the process (and so its test) instead of being logged only.
  export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
BUILD_DIR=$build scripts/build.sh "${extra[@]}"

sandbox=$(mktemp -d /tmp/ferrowain-pg.XXXXXX)
cleanup() { "$root/scripts/pg-sandbox.sh" stop "$sandbox"; }
trap cleanup EXIT
export FERROWAIN_TEST_PG=$(scripts/pg-sandbox.sh start "$sandbox")
export FERROWAIN_TEST_PG_DIR=$sandbox

cd "$build"
ctest --output-on-failure -j "${TEST_JOBS:-$(nproc)}" "$@"

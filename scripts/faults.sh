#!/usr/bin/env bash
# Runs the fault suite (kills, server loss, output faults, live source, broken
# and hostile input) against a throwaway PostgreSQL. Packages as scripts/setup.sh
# installs them.
#   scripts/faults.sh                  the suite as scripts/test.sh runs it
#   scripts/faults.sh --soak [ROUNDS]  the longer mode: ROUNDS (default 5) fresh
#                                      migrations each killed 25 times at random
#                                      moments, more server losses and more
#                                      backups beside a writer
# Extra arguments after "--" go to ctest (or, with --soak, to the test binary).
# FERROWAIN_FAULTS_SCALE=N sets the scale of the killed migration's sample
# database (default 30, a few hundred thousand rows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

soak=0
rounds=5
while [ $# -gt 0 ]; do
  case "$1" in
  --soak)
    soak=1
    if [ $# -gt 1 ] && [[ "$2" =~ ^[0-9]+$ ]]; then rounds=$2; shift; fi
    ;;
  --) shift; break ;;
  *) echo "usage: scripts/faults.sh [--soak [ROUNDS]] [-- extra arguments]" >&2; exit 2 ;;
  esac
  shift
done

build=${BUILD_DIR:-build}
BUILD_DIR=$build scripts/build.sh

sandbox=$(mktemp -d /tmp/ferrowain-pg.XXXXXX)
cleanup() { "$root/scripts/pg-sandbox.sh" stop "$sandbox"; }
trap cleanup EXIT
export FERROWAIN_TEST_PG=$(scripts/pg-sandbox.sh start "$sandbox")
export FERROWAIN_TEST_PG_DIR=$sandbox

if [ "$soak" = 1 ]; then
  # Straight through the test binary: ctest's per-test time limit is meant
  # for the ordinary suite.
  FERROWAIN_FAULTS_SOAK=$rounds "$build/faults_tests" "$@"
else
  cd "$build"
  ctest --output-on-failure -L faults -j "$(nproc)" "$@"
fi

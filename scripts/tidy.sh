#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy (bugprone, concurrency,
# performance) over every source file under src/, on TIDY_JOBS cores
# (default: all). Fails on any finding; a finding is fixed, or kept with a
# NOLINT comment that says why.
#   scripts/tidy.sh [FILE...]    only those files
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIDY_BUILD_DIR:-build-tidy}

scripts/setup.sh
# clang-tidy, which the regular build does not need.
if ! dpkg-query -W -f='${Status}' clang-tidy 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 clang-tidy
fi
# The compilation database of the tool alone, and the header it generates.
cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" --target ferrowain_build_info >/dev/null

files=("$@")
[ ${#files[@]} -gt 0 ] || files=("$PWD/src/")
log=$(mktemp /tmp/ferrowain-tidy.XXXXXX)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -p "$build" -j "${TIDY_JOBS:-$(nproc)}" -quiet "${files[@]}" >"$log" 2>&1 || status=$?
# Each finding once (a header's finding shows for every file including it).
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sed "s#^$PWD/##" | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings" >&2
  echo "tidy: $(echo "$findings" | wc -l) finding(s)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -n 40 "$log" >&2
  exit "$status"
fi
echo "tidy: no finding in $(grep -c '"file"' "$build/compile_commands.json") files"

#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang and runs each for
# a bounded time. Fails when a target finds a crash, a sanitizer report, a
# hang or a failed property.
#
#   scripts/fuzz.sh [SECONDS]                 seconds per target (default 20)
#   FUZZ_TARGETS="json" scripts/fuzz.sh 3600  one target, for an hour
#
# Each run starts from the committed seeds in fuzz/corpus/<target>/ and works
# in a scratch copy, so the committed corpus stays small. Inputs that failed
# are kept in build-fuzz/findings/ (replay one: build-fuzz/fuzz/fuzz_<target> FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${FUZZ_BUILD_DIR:-build-fuzz}

scripts/setup.sh
# clang and its libFuzzer runtime, which the regular build does not need.
missing=()
for p in clang libclang-rt-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DFERROWAIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)"

targets=${FUZZ_TARGETS:-$(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')}
findings="$build/findings"
mkdir -p "$findings"
scratch=$(mktemp -d /tmp/ferrowain-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

failed=()
for t in $targets; do
  work="$scratch/$t"
  mkdir -p "$work"
  [ -d "fuzz/corpus/$t" ] && cp -R "fuzz/corpus/$t/." "$work/"
  log="$scratch/$t.log"
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$t-" -print_final_stats=1 "$work" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds}s, corpus $(ls "$work" | wc -l) files, no finding"
  else
    echo "fuzz_$t: FAILED" >&2
    grep -E 'PROPERTY FAILED|detail|ERROR|SUMMARY|Test unit written' "$log" >&2 || tail -n 40 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under $findings)" >&2
  exit 1
fi

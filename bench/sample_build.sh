#!/usr/bin/env bash
# Times ferrowain-sample at one scale (default 100, about a million rows):
# wall time, rows, tables, file size and peak RSS. The goal is well under a
# minute for scale 100.
#   BUILD_DIR=build bench/sample_build.sh [SCALE] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scale=${1:-100}
seed=${2:-1}
bin="$build/ferrowain-sample"
[ -x "$bin" ] || { echo "build first: BUILD_DIR=$build scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/ferrowain-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
out="$work/sample.db"

start=$(date +%s%N)
if [ -x /usr/bin/time ]; then
  line=$(/usr/bin/time -f "%M" -o "$work/rss" "$bin" --out "$out" --scale "$scale" --seed "$seed")
  rss_kib=$(cat "$work/rss")
else
  line=$("$bin" --out "$out" --scale "$scale" --seed "$seed")
  rss_kib="?"
fi
end=$(date +%s%N)
echo "$line"
awk -v ns="$((end - start))" -v scale="$scale" -v rss="$rss_kib" \
  'BEGIN { printf "scale %s: %.2f s wall, peak RSS %s KiB\n", scale, ns / 1e9, rss }'

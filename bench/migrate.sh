#!/usr/bin/env bash
# The migrate command on sample databases against a throwaway PostgreSQL:
#  1. peak memory (/usr/bin/time -v) of a whole `migrate` at a small and a large
#     sample, which should be about equal (every scan streams and the copy keeps
#     a bounded window of rows in flight): the large peak at most 10 % above
#     the small one;
#  2. rows per second of each phase (source scan, copy, target scan) at one
#     scale, measured by bench_migrate_phases.
#   BUILD_DIR=build bench/migrate.sh
#   SMALL_SCALE, LARGE_SCALE, PHASE_SCALE override the sample scales.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
small=${SMALL_SCALE:-5}
large=${LARGE_SCALE:-100}
phases=${PHASE_SCALE:-100}
for b in ferrowain ferrowain-sample bench_migrate_phases; do
  [ -x "$build/$b" ] || { echo "build first: BUILD_DIR=$build scripts/build.sh" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d /tmp/ferrowain-bench-migrate.XXXXXX)
sandbox="$work/pg"
cleanup() { "$root/scripts/pg-sandbox.sh" stop "$sandbox" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
chmod 755 "$work"
dsn=$(scripts/pg-sandbox.sh start "$sandbox")
echo "PostgreSQL sandbox: $dsn"

# fresh_db NAME: an empty database, printed as its DSN.
fresh_db() {
  psql "$dsn" -qAt -c "CREATE DATABASE $1" >/dev/null
  echo "${dsn/dbname=postgres/dbname=$1}"
}

sample() {
  local out="$work/sample-$1.db"
  [ -f "$out" ] || "$build/ferrowain-sample" --out "$out" --scale "$1" --seed 1 >/dev/null
  echo "$out"
}

echo
echo "== peak memory of a whole migrate"
declare -A peak
for scale in "$small" "$large"; do
  src=$(sample "$scale")
  target=$(fresh_db "mem_$scale")
  /usr/bin/time -v "$build/ferrowain" migrate --source "$src" --target "$target" --migration-id bench \
    --out "$work/report-$scale.json" 2>"$work/time-$scale.txt"
  rows=$(grep -m1 '"rows_total"' "$work/report-$scale.json" | tr -dc '0-9')
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time-$scale.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$work/time-$scale.txt")
  printf 'scale %4d: %9d rows  peak RSS %7d KiB  wall %s\n' "$scale" "$rows" "$rss" "$wall"
  peak[$scale]=$rss
done
awk -v s="${peak[$small]}" -v l="${peak[$large]}" \
  'BEGIN { r = l / s; printf "peak RSS large / small: %.3f (goal <= 1.10): %s\n", r, r <= 1.10 ? "PASS" : "FAIL" }'

echo
echo "== rows per second of each phase (scale $phases)"
"$build/bench_migrate_phases" "$(sample "$phases")" "$(fresh_db phases)"

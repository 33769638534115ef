#!/usr/bin/env bash
# Peak memory with one very large value, of the kinds that grow most on the
# way to the digest: a text of "<" (six bytes each in the canonical row) and
# a blob (Base64, and hex on the wire from PostgreSQL). Each sample database
# of scale 1 gets one such value; then, with /usr/bin/time -v:
#  1. the source scan alone (bench_source_scan),
#  2. a whole migrate into a throwaway PostgreSQL (copy, then verification),
#  3. the same migrate again, which copies nothing: the source scan and the
#     target scan of every table, so the copy's share shows by difference;
#  4. ferrowain verify of the migrated target (shown, not held to the goal,
#     which is the migrate's),
#  5. each phase on its own (bench_large_value_phases, peak reset before each
#     phase): the copy with COPY, the post-copy counts, the verification, the
#     copy with the per-row insert into tables that hold a row, and the
#     verification after it.
# Goal: peak RSS at most 3 x the value + 64 MiB (the value's own copies held
# by SQLite and libpq plus a bounded buffer), for the whole migrate and for
# every phase. Exits 1 when a figure misses it.
#   BUILD_DIR=build bench/large_values.sh
#   VALUE_BYTES overrides the size of the value (default 200000000).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
bytes=${VALUE_BYTES:-200000000}
for b in ferrowain ferrowain-sample bench_source_scan bench_large_value_phases; do
  [ -x "$build/$b" ] || { echo "build first: BUILD_DIR=$build scripts/build.sh" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 shell (Debian package sqlite3)" >&2; exit 1; }

work=$(mktemp -d /tmp/ferrowain-bench-large.XXXXXX)
sandbox="$work/pg"
cleanup() { "$root/scripts/pg-sandbox.sh" stop "$sandbox" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
chmod 755 "$work"
dsn=$(scripts/pg-sandbox.sh start "$sandbox")
echo "PostgreSQL sandbox: $dsn"
goal=$((3 * bytes / 1024 + 65536))
echo "value: $bytes bytes; goal: peak RSS <= $goal KiB"

# peak COMMAND...: runs it under /usr/bin/time -v, prints its peak RSS in KiB.
peak() {
  /usr/bin/time -v "$@" >"$work/out.txt" 2>"$work/time.txt" || { cat "$work/time.txt" >&2; exit 1; }
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt"
}

failed=0
verdict() {
  awk -v p="$2" -v g="$goal" -v b="$bytes" -v what="$1" \
    'BEGIN { printf "%-34s peak RSS %8d KiB = %.2f x the value (goal <= %d KiB): %s\n", what, p, p * 1024 / b, g, p <= g ? "PASS" : "FAIL" }'
  [ "$2" -le "$goal" ] || failed=1
}

n=0
for kind in text blob; do
  n=$((n + 1))
  src="$work/$kind.db"
  "$build/ferrowain-sample" --out "$src" --scale 1 --seed 1 >/dev/null
  if [ "$kind" = text ]; then
    sqlite3 "$src" "UPDATE events SET payload = printf('%.*c', $bytes, '<')
                    WHERE rowid = (SELECT rowid FROM events ORDER BY rowid LIMIT 1)"
  else
    sqlite3 "$src" "UPDATE knowledge_vectors SET vec = zeroblob($bytes)
                    WHERE rowid = (SELECT rowid FROM knowledge_vectors ORDER BY rowid LIMIT 1)"
  fi
  echo
  echo "== one $kind of $bytes bytes ($(stat -c %s "$src") bytes of database)"
  verdict "source scan" "$(peak "$build/bench_source_scan" "$src")"
  psql "$dsn" -qAt -c "CREATE DATABASE large_$n" >/dev/null
  target="${dsn/dbname=postgres/dbname=large_$n}"
  verdict "migrate" "$(peak "$build/ferrowain" migrate --source "$src" --target "$target" \
    --migration-id bench --out "$work/report-$kind.json")"
  verdict "migrate again (scans only)" "$(peak "$build/ferrowain" migrate --source "$src" --target "$target" \
    --migration-id bench --out "$work/report-$kind.json")"
  p=$(peak "$build/ferrowain" verify --source "$src" --target "$target" --out "$work/verify-$kind.json")
  awk -v p="$p" -v b="$bytes" 'BEGIN { printf "%-34s peak RSS %8d KiB = %.2f x the value (shown only)\n", "verify", p, p * 1024 / b }'
  psql "$dsn" -qAt -c "CREATE DATABASE phases_$n" >/dev/null
  echo "-- each phase on its own"
  "$build/bench_large_value_phases" "$src" "${dsn/dbname=postgres/dbname=phases_$n}" "$bytes" || failed=1
done
exit "$failed"

#!/usr/bin/env bash
# The catch-up benchmark: a target migrated from one snapshot brought to a
# second, against a fresh migrate of the second, side by side in one run.
#
#   bench/catchup.sh [--scale N] [--change PERMILLE] [--jobs N] [--out FILE] [--keep]
#
#   --scale N          sample database scale (default 1000, about ten million rows)
#   --change PERMILLE  rows changed between the snapshots, per thousand of each
#                      big table (default 10: 1 %), a third each inserted,
#                      updated and deleted
#   --jobs N           --jobs of both commands (default 4)
#   --out FILE         also write the results (markdown) to FILE
#   --keep             keep the work directory
#
# Builds, makes the sample database and snapshot S1 with `ferrowain backup`,
# migrates S1 into one database (not timed), changes the live file, takes
# S2, then measures, with /usr/bin/time -v and the load average beside each:
#   - a fresh `migrate --jobs N` of S2 into an empty database;
#   - `catch-up --jobs N --from S1 --source S2` of the migrated one;
# and checks that both targets record the same count and checksum for every
# table and that `verify` finds the caught-up target equal to S2. Prints the
# figures and the goals (catch-up <= 0.3 x migrate, peak memory < 64 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scale=1000
change=10
jobs=4
out_file=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --scale) scale=${2:?}; shift 2 ;;
    --change) change=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --out) out_file=$(realpath -m "${2:?}"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/catchup.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

say() { printf '\n== %s\n' "$*" >&2; }
now() { date +%s.%N; }
loadavg() { cut -d' ' -f1 /proc/loadavg; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
timev() { awk -F': ' -v k="$1" 'index($0, k) { v = $2 } END { print v }' "$2"; }

say "packages and build"
scripts/setup.sh
[ -x /usr/bin/time ] || { sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends time; }
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="$build" scripts/build.sh
ferrowain="$build/ferrowain"

work=$(mktemp -d /tmp/ferrowain-catchup-bench.XXXXXX)
chmod 755 "$work"
pgdir="$work/pg"
cleanup() {
  "$root/scripts/pg-sandbox.sh" stop "$pgdir" || true
  if [ "$keep" -eq 1 ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

say "sample database, scale $scale"
live="$work/app.db"
t0=$(now)
"$build/ferrowain-sample" --out "$live" --scale "$scale" >&2
echo "built in $(elapsed "$t0" "$(now)") s" >&2
"$ferrowain" backup --source "$live" --out "$work/s1.db" >&2

say "PostgreSQL"
dsn=$("$root/scripts/pg-sandbox.sh" start "$pgdir")
pg() { psql -X -q -v ON_ERROR_STOP=1 "$dsn dbname=$1" "${@:2}"; }
for d in fw_caught fw_fresh; do pg postgres -c "CREATE DATABASE $d"; done

say "migrate S1 (the target to catch up; not timed)"
"$ferrowain" migrate --source "$work/s1.db" --target "$dsn dbname=fw_caught" --migration-id bench \
  --jobs "$jobs" --out "$work/m1.json" >/dev/null

# The change: in every table of at least 10 rows per unit of scale (the
# big ones: 10 000 rows at scale 1000), per thousand rows a
# third updated (the last text column gains a character), a third deleted
# and a third inserted as copies under new keys.
say "changing $change per mille of the big tables"
big=$(sqlite3 "$live" "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '%fts%'" |
  while read -r t; do
    n=$(sqlite3 "$live" "SELECT count(*) FROM \"$t\"")
    if [ "$n" -ge $(( 10 * scale )) ]; then echo "$t"; fi
  done)
step=$(( 3000 / change ))
for t in $big; do
  info=$(sqlite3 "$live" "SELECT group_concat(name || ':' || type || ':' || pk, ' ') FROM pragma_table_info('$t')")
  textcol=""; keys=()
  for c in $info; do
    IFS=: read -r name type pk <<<"$c"
    [ "$pk" -gt 0 ] && keys+=("$name")
    # A text that names nothing: not an owner, nor another row's id.
    case "$name" in owner|*_id|id) ;; *) [ "$pk" -eq 0 ] && [ "$type" = TEXT ] && textcol=$name ;; esac
  done
  [ ${#keys[@]} -gt 0 ] || continue
  cols=$(sqlite3 "$live" "SELECT group_concat('\"' || name || '\"', ',') FROM pragma_table_info('$t')")
  # New keys: an integer key column moved far up where the key has one,
  # else its text columns suffixed.
  intkey=$(sqlite3 "$live" "SELECT count(*) FROM pragma_table_info('$t') WHERE pk > 0 AND type = 'INTEGER'")
  if [ "$intkey" -gt 0 ]; then
    sel=$(sqlite3 "$live" "SELECT group_concat(CASE WHEN pk > 0 AND type = 'INTEGER' THEN '\"' || name || '\" + 1000000000' ELSE '\"' || name || '\"' END, ',') FROM pragma_table_info('$t')")
  else
    sel=$(sqlite3 "$live" "SELECT group_concat(CASE WHEN pk > 0 THEN '\"' || name || '\" || ''-n''' ELSE '\"' || name || '\"' END, ',') FROM pragma_table_info('$t')")
  fi
  {
    # Deletes take their rows' children with them, as the backend's do.
    echo "PRAGMA foreign_keys=ON;"
    echo "BEGIN;"
    [ -n "$textcol" ] && echo "UPDATE \"$t\" SET \"$textcol\" = \"$textcol\" || 'u' WHERE rowid % $step = 0;"
    echo "DELETE FROM \"$t\" WHERE rowid % $step = 1;"
    echo "INSERT OR IGNORE INTO \"$t\" ($cols) SELECT $sel FROM \"$t\" WHERE rowid % $step = 2;"
    echo "COMMIT;"
  } | sqlite3 "$live"
  echo "  $t" >&2
done
"$ferrowain" backup --source "$live" --out "$work/s2.db" >&2
rows=$(for t in $big; do sqlite3 "$work/s2.db" "SELECT count(*) FROM \"$t\""; done | awk '{ s += $1 } END { print s }')

measure() {  # NAME ARGS...: wall seconds, peak RSS, load before and after
  local name=$1; shift
  local l0 t0 t1
  l0=$(loadavg); t0=$(now)
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; echo "bench/catchup.sh: $name failed" >&2; exit 1; }
  t1=$(now)
  eval "${name}_s=$(elapsed "$t0" "$t1")"
  eval "${name}_rss=$(awk -v k="$(timev 'Maximum resident set size' "$work/$name.time")" 'BEGIN { printf "%.1f", k / 1024 }')"
  eval "${name}_load='$l0 / $(loadavg)'"
}

say "fresh migrate of S2, --jobs $jobs"
measure fresh "$ferrowain" migrate --source "$work/s2.db" --target "$dsn dbname=fw_fresh" --migration-id bench --jobs "$jobs"
say "catch-up S1 -> S2, --jobs $jobs"
measure catchup "$ferrowain" catch-up --from "$work/s1.db" --source "$work/s2.db" --target "$dsn dbname=fw_caught" \
  --migration-id bench --jobs "$jobs"

say "results equal"
states="SELECT table_name || ' ' || source_count || ' ' || checksum FROM migration_table_state ORDER BY 1"
if [ "$(pg fw_fresh -At -c "$states")" = "$(pg fw_caught -At -c "$states")" ]; then equal=yes; else equal=NO; fi
"$ferrowain" verify --source "$work/s2.db" --target "$dsn dbname=fw_caught" >"$work/verify.json" && verified=yes || verified=NO
changed=$(grep -o '"\(inserted\|updated\|deleted\)_total": [0-9]*' "$work/catchup.out" | tr '\n' ' ')

ratio=$(awk -v a="$catchup_s" -v b="$fresh_s" 'BEGIN { printf "%.2f", a / b }')
pass() { awk "BEGIN { exit !($1) }" && echo PASS || echo FAIL; }
report=$(cat <<EOT
## catch-up benchmark: scale $scale, $change per mille changed, --jobs $jobs ($(date -u +%FT%TZ), $(nproc) cores)

Big tables: $(echo $big | tr '\n' ' ') ($rows rows in S2); $changed

| measurement | s | peak RSS MiB | load before / after |
|---|---:|---:|---|
| fresh migrate of S2 | $fresh_s | $fresh_rss | $fresh_load |
| catch-up S1 -> S2 | $catchup_s | $catchup_rss | $catchup_load |

| goal | figure | result |
|---|---:|---|
| catch-up <= 0.3 x fresh migrate | $ratio | $(pass "$ratio <= 0.3") |
| peak memory < 64 MiB | $catchup_rss | $(pass "$catchup_rss < 64") |
| every table's count and checksum equal to the fresh migrate's | $equal | $([ "$equal" = yes ] && echo PASS || echo FAIL) |
| verify of the caught-up target against S2 | $verified | $([ "$verified" = yes ] && echo PASS || echo FAIL) |
EOT
)
echo "$report"
[ -n "$out_file" ] && echo "$report" >"$out_file"
exit 0

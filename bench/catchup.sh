#!/usr/bin/env bash
# The catch-up benchmark: a target migrated from one snapshot brought to a
# second, against a fresh migrate of the second, side by side in one run.
#
#   bench/catchup.sh [--scale N] [--change PERMILLE] [--changed-tables N] [--jobs N]
#                    [--rounds N] [--baseline BIN] [--phases] [--out FILE] [--keep]
#
#   --scale N          sample database scale (default 1000, about ten million rows)
#   --change PERMILLE  rows changed between the snapshots, per thousand of each
#                      big table (default 10: 1 %), a third each inserted,
#                      updated and deleted
#   --changed-tables N change only the N biggest of the big tables (default:
#                      all of them); the others stay as they were
#   --jobs N           --jobs of both commands (default 4)
#   --rounds N         measure every command N times, alternating (default 1);
#                      the goals are judged on the medians
#   --baseline BIN     also time `BIN catch-up` (another build, say main's) in
#                      every round, beside this build's
#   --phases           run the timed commands on a pseudo-terminal and print
#                      how long each stayed on each line of its own status
#                      line (hashing, checks, the difference, the apply, the
#                      proof); needs script(1)
#   --out FILE         also write the results (markdown) to FILE
#   --keep             keep the work directory
#
# Builds, makes the sample database and snapshot S1 with `ferrowain backup`,
# migrates S1 into one database (not timed), changes the live file, takes
# S2, then measures, with /usr/bin/time -v and the load average beside each:
#   - a fresh `migrate --jobs N` of S2 into an empty database;
#   - `catch-up --jobs N --from S1 --source S2` of a copy of the migrated one
#     (CREATE DATABASE ... TEMPLATE, not timed), with this build and with
#     --baseline's;
# and checks that both targets record the same count and checksum for every
# table and that `verify` finds the caught-up target equal to S2. Prints the
# figures and the goals (catch-up <= 0.3 x migrate, peak memory < 64 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scale=1000
change=10
jobs=4
rounds=1
changed_tables=0
baseline=""
phases=0
out_file=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --scale) scale=${2:?}; shift 2 ;;
    --change) change=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --changed-tables) changed_tables=${2:?}; shift 2 ;;
    --baseline) baseline=$(realpath "${2:?}"); shift 2 ;;
    --phases) phases=1; shift ;;
    --out) out_file=$(realpath -m "${2:?}"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,36p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
pg postgres -c "CREATE DATABASE fw_s1"

say "migrate S1 (the target to catch up, copied for each catch-up; not timed)"
"$ferrowain" migrate --source "$work/s1.db" --target "$dsn dbname=fw_s1" --migration-id bench \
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
# Biggest first; --changed-tables keeps the first N.
big=$(for t in $big; do echo "$(sqlite3 "$live" "SELECT count(*) FROM \"$t\"") $t"; done | sort -rn | awk '{ print $2 }')
[ "$changed_tables" -gt 0 ] && big=$(echo "$big" | head -n "$changed_tables")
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

# With --phases a command runs on a pseudo-terminal, so that it draws its
# status line, and every change of that line's text is stamped with the
# seconds since the start: NAME.phases holds "seconds<TAB>text" per change.
stamp_lines() {
  perl -MTime::HiRes=time -e '
    my ($t0, $buf, $last) = (time, "", "");
    while (sysread(STDIN, my $chunk, 65536)) {
      $buf .= $chunk;
      while ($buf =~ s/^([^\r\n]*)[\r\n]//) {
        my $l = $1;
        # The status line is drawn with autowrap off; other lines (the
        # summary at the end) are not the status line.
        next unless $l =~ /\e\[\?7l/;
        $l =~ s/\e\[[0-9;?]*[A-Za-z]//g;
        $l =~ s/\s+$//;
        next if $l eq "";
        # A line that counts (rows, tables) is one phase: keep its words.
        (my $key = $l) =~ s/[0-9][0-9,.\/%]*//g;
        $key =~ s/\s+/ /g;
        next if $key eq $last;
        $last = $key;
        printf "%.2f\t%s\n", time - $t0, $l;
      }
    }
    printf "%.2f\t(end)\n", time - $t0;'
}

measure() {  # NAME ARGS...: wall seconds, peak RSS, load before and after
  local name=$1; shift
  local l0 t0 t1
  l0=$(loadavg); t0=$(now)
  if [ "$phases" -eq 1 ]; then
    local cmd
    cmd=$(printf '%q ' /usr/bin/time -v -o "$work/$name.time" "$@")
    script -qefc "$cmd >$(printf '%q' "$work/$name.out")" /dev/null </dev/null | stamp_lines >"$work/$name.phases" ||
      { cat "$work/$name.phases" >&2; echo "bench/catchup.sh: $name failed" >&2; exit 1; }
  else
    /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
      { cat "$work/$name.err" >&2; echo "bench/catchup.sh: $name failed" >&2; exit 1; }
  fi
  t1=$(now)
  eval "${name}_s=$(elapsed "$t0" "$t1")"
  eval "${name}_rss=$(awk -v k="$(timev 'Maximum resident set size' "$work/$name.time")" 'BEGIN { printf "%.1f", k / 1024 }')"
  eval "${name}_load='$l0 / $(loadavg)'"
}

# The phases of one run, as table rows: how long each status line stood.
phase_rows() {  # NAME LABEL
  awk -F'\t' -v who="$2" '
    NR > 1 { printf "| %s | %s | %.2f |\n", who, prev, $1 - t }
    { t = $1; prev = $2 }' "$work/$1.phases"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rows_table=""
phases_table=""
fresh_all=""; catchup_all=""; baseline_all=""; catchup_rss_max=0
for r in $(seq 1 "$rounds"); do
  say "round $r of $rounds: fresh migrate of S2, --jobs $jobs"
  pg postgres -c "DROP DATABASE IF EXISTS fw_fresh" -c "CREATE DATABASE fw_fresh"
  measure fresh "$ferrowain" migrate --source "$work/s2.db" --target "$dsn dbname=fw_fresh" --migration-id bench --jobs "$jobs"
  rows_table+="| $r | fresh migrate of S2 | $fresh_s | $fresh_rss | $fresh_load |"$'\n'
  fresh_all+="$fresh_s "
  [ "$phases" -eq 1 ] && [ "$r" -eq 1 ] && phases_table+=$(phase_rows fresh "migrate")$'\n'
  for who in baseline catchup; do
    if [ "$who" = baseline ]; then [ -n "$baseline" ] || continue; bin=$baseline; else bin=$ferrowain; fi
    say "round $r of $rounds: catch-up S1 -> S2 ($who), --jobs $jobs"
    pg postgres -c "DROP DATABASE IF EXISTS fw_$who" -c "CREATE DATABASE fw_$who TEMPLATE fw_s1"
    measure "$who" "$bin" catch-up --from "$work/s1.db" --source "$work/s2.db" --target "$dsn dbname=fw_$who" \
      --migration-id bench --jobs "$jobs"
    eval "s=\$${who}_s rss=\$${who}_rss load=\$${who}_load"
    label="catch-up S1 -> S2"; [ "$who" = baseline ] && label="catch-up S1 -> S2, --baseline"
    rows_table+="| $r | $label | $s | $rss | $load |"$'\n'
    eval "${who}_all+='$s '"
    [ "$who" = catchup ] && catchup_rss_max=$(awk -v a="$catchup_rss_max" -v b="$rss" 'BEGIN { print (b > a) ? b : a }')
    [ "$phases" -eq 1 ] && [ "$r" -eq 1 ] && phases_table+=$(phase_rows "$who" "$label")$'\n'
  done
done
fresh_s=$(echo $fresh_all | tr ' ' '\n' | median)
catchup_s=$(echo $catchup_all | tr ' ' '\n' | median)
catchup_rss=$catchup_rss_max

say "results equal"
states="SELECT table_name || ' ' || source_count || ' ' || checksum FROM migration_table_state ORDER BY 1"
if [ "$(pg fw_fresh -At -c "$states")" = "$(pg fw_catchup -At -c "$states")" ]; then equal=yes; else equal=NO; fi
"$ferrowain" verify --source "$work/s2.db" --target "$dsn dbname=fw_catchup" >"$work/verify.json" && verified=yes || verified=NO
changed=$(grep -o '"\(inserted\|updated\|deleted\)_total": [0-9]*' "$work/catchup.out" | tr '\n' ' ')

ratio=$(awk -v a="$catchup_s" -v b="$fresh_s" 'BEGIN { printf "%.2f", a / b }')
baseline_line=""
if [ -n "$baseline" ]; then
  baseline_s=$(echo $baseline_all | tr ' ' '\n' | median)
  baseline_line="Median of --baseline's catch-up: $baseline_s s ($(awk -v a="$baseline_s" -v b="$fresh_s" 'BEGIN { printf "%.2f", a / b }') x fresh migrate)."
fi
phases_part=""
if [ "$phases" -eq 1 ]; then
  phases_part=$(printf '\nPhases of round 1 (seconds on each status line; on a pseudo-terminal):\n\n| command | status line | s |\n|---|---|---:|\n%s' "$phases_table")
fi
pass() { awk "BEGIN { exit !($1) }" && echo PASS || echo FAIL; }
report=$(cat <<EOT
## catch-up benchmark: scale $scale, $change per mille changed, --jobs $jobs ($(date -u +%FT%TZ), $(nproc) cores)

Tables changed (and what their deletes cascade to): $(echo $big | tr '\n' ' ') ($rows rows in S2); $changed

| round | measurement | s | peak RSS MiB | load before / after |
|---|---|---:|---:|---|
$rows_table
Medians over $rounds round(s): fresh migrate $fresh_s s, catch-up $catchup_s s. $baseline_line
$phases_part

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

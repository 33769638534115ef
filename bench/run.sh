#!/usr/bin/env bash
# The whole-program benchmark: ferrowain migrate against pgloader and against
# the limits of the two databases, on one sample database, in one run.
#
#   bench/run.sh [--scale N] [--source-db PATH] [--out FILE] [--keep]
#                [--pgloader-timeout SECONDS] [--restore-only] [--candidate CMD]
#
#   --scale N         sample database scale (default 100, about a million rows)
#   --source-db PATH  benchmark this live database instead of a sample one
#   --out FILE        also write the results (markdown) to FILE
#   --keep            keep the work directory (snapshot, logs, reports)
#   --pgloader-timeout SECONDS
#                     stop pgloader after this long (default 2 s per unit of
#                     scale, at least 120 s): it has been seen to hang
#   --restore-only    only the comparison with pg_restore and the phases
#                     (skips pgloader, the delayed link and the other limits)
#   --candidate CMD   beside each migrate run of that comparison, the same run
#                     by CMD (words split on spaces; e.g. another build's
#                     binary, or "env PGOPTIONS=--name=value build/ferrowain"),
#                     and the ratio candidate / this build per --jobs
#
# Installs what it needs (scripts/setup.sh, pgloader, time), builds, makes the
# sample database and its snapshot with `ferrowain backup`, starts a
# throwaway PostgreSQL and measures, each into a database of its own:
#   - ferrowain migrate of the snapshot with --jobs 1 and --jobs 4, twice
#     each and alternating (1, 4, the loader, the COPY limit, 4, 1): wall,
#     CPU and peak memory (/usr/bin/time -v); its phases from its own
#     timestamps (report, migration_table_state) and from sampling the
#     server's pg_stat_activity;
#   - migrate --jobs 4 over a link with 2 ms of delay each way: a network
#     namespace of the benchmark's own joined to this host through
#     vde_switch and wirefilter (as root; bounded, it stops by itself);
#   - pgloader with its default SQLite settings on the same snapshot, and
#     what its target holds that differs from the source;
#   - the limits: the schema step alone, sqlite3 reading every table in key
#     order, psql \copy of the same rows into the same schema, and
#     COPY ... TO STDOUT of every table in key order;
#   - fileSHA256 against openssl and sha256sum on the snapshot;
#   - PostgreSQL's own limit: pg_restore -j 4 and -j 8 of a dump of a
#     migrated target, alternating with migrate --jobs 1, 4 and 8 (two
#     rounds), and the phases of each migrate run from the server's log.
# Prints one table of figures, ratios and goals (PASS/FAIL).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scale=100
given_db=""
out_file=""
keep=0
pgloader_timeout=""
restore_only=0
candidate=""
while [ $# -gt 0 ]; do
  case "$1" in
    --scale) scale=${2:?--scale needs a number}; shift 2 ;;
    --source-db) given_db=$(realpath "${2:?--source-db needs a path}"); shift 2 ;;
    --out) out_file=$(realpath -m "${2:?--out needs a path}"); shift 2 ;;
    --keep) keep=1; shift ;;
    --restore-only) restore_only=1; shift ;;
    --candidate) candidate=${2:?--candidate needs a command}; shift 2 ;;
    --pgloader-timeout) pgloader_timeout=${2:?--pgloader-timeout needs seconds}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$scale" in ''|0|*[!0-9]*) echo "bench/run.sh: --scale must be a positive integer" >&2; exit 2 ;; esac
[ -n "$pgloader_timeout" ] || pgloader_timeout=$(( scale * 2 > 120 ? scale * 2 : 120 ))
case "$pgloader_timeout" in ''|0|*[!0-9]*) echo "bench/run.sh: --pgloader-timeout must be a positive integer" >&2; exit 2 ;; esac

say() { printf '\n== %s\n' "$*" >&2; }

# ---------------------------------------------------------------- packages, build
say "packages and build"
scripts/setup.sh
extra=()
command -v pgloader >/dev/null 2>&1 || extra+=(pgloader)
[ -x /usr/bin/time ] || extra+=(time)
command -v wirefilter >/dev/null 2>&1 || extra+=(vde2)
if [ ${#extra[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${extra[@]}"
fi
build="$root/${BUILD_DIR:-build}"
BUILD_DIR="$build" scripts/build.sh
ferrowain="$build/ferrowain"
for b in "$ferrowain" "$build/bench_sha256" "$build/bench_target_schema" "$build/bench_compare_tables"; do
  [ -x "$b" ] || { echo "bench/run.sh: $b was not built" >&2; exit 1; }
done

# The order in which migrate copies; the COPY limit loads in the same order.
copy_order=(projects users profiles settings plugins conversations runs messages events artifacts hitl_cards
  plans todos knowledge knowledge_vectors activity_cards command_audit prompt_modules sessions api_keys
  plugin_grants plugin_schema plugin_kv background_tasks memory_entries audit_events pending_confirms
  llm_usage_daily secret_keys settings_snapshots regen_pending context_entries user_commands
  pending_notices recovery_holds surfaces surface_revisions surface_actions plugin_activation)

# ---------------------------------------------------------------- work directory
work=$(mktemp -d /tmp/ferrowain-bench.XXXXXX)
chmod 755 "$work"  # the server runs as postgres and must reach its directory
pgdir="$work/pg"
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ "$keep" -eq 1 ] && cp "$pgdir/server.log" "$work/server.log" 2>/dev/null || true
  "$root/scripts/pg-sandbox.sh" stop "$pgdir" || true
  link_down
  if [ "$keep" -eq 1 ]; then echo "work directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

now() { date +%s.%N; }
# The machine's one-minute load average, noted with each timed figure: the
# machine is shared, and a figure means little without it.
loadavg() { cut -d' ' -f1 /proc/loadavg; }
# elapsed START END: seconds between two `now` readings.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# lower A B: the smaller of two figures (n/a ones left out).
lower() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a") print b; else if (b == "n/a") print a; else print (a + 0 < b + 0) ? a : b }'; }
# epoch TIME: seconds since the epoch of an ISO time the tool wrote.
epoch() { date -u -d "$1" +%s.%N; }
# timev FIELD FILE: one figure of a /usr/bin/time -v report.
timev() { awk -F': ' -v k="$1" 'index($0, k) { v = $2 } END { print v }' "$2"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# goal NAME VALUE OP BOUND: one line of the goal table.
goal() {
  local verdict
  verdict=$(awk -v v="$2" -v op="$3" -v b="$4" 'BEGIN {
    if (v == "n/a") { print "n/a"; exit }
    ok = (op == ">=") ? (v + 0 >= b + 0) : (op == "<=") ? (v + 0 <= b + 0) : (v + 0 < b + 0)
    print ok ? "PASS" : "FAIL" }')
  printf '| %s | %s | %s %s | %s |\n' "$1" "$2" "$3" "$4" "$verdict"
}
# ratio A B: A / B to two decimals, n/a when either is missing.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
# diff_summary FILE: "N tables, R rows differ (missing M, extra E)".
diff_summary() {
  awk '$1 == "table" && $3 == "absent" { absent++ }
       $1 == "table" && $3 == "source" { n++; m += $8; e += $10; d += $12 }
       END { printf "%d tables compared, %d absent; rows missing %d, extra %d, changed %d", n, absent, m, e, d }' "$1"
}

# ---------------------------------------------------------------- sample and snapshot
mkdir -p "$work/live" "$work/snap"
if [ -n "$given_db" ]; then
  live="$given_db"
  say "source database $live"
else
  sample="$build/ferrowain-sample"
  [ -x "$sample" ] || { echo "bench/run.sh: $sample is not built (the sample builder is missing)" >&2; exit 1; }
  live="$work/live/app.db"
  say "sample database, scale $scale"
  t0=$(now)
  "$sample" --out "$live" --scale "$scale"
  echo "built in $(elapsed "$t0" "$(now)") s" >&2
fi
snap="$work/snap/snapshot.db"
say "snapshot"
"$ferrowain" backup --source "$live" --out "$snap" >&2
snap_bytes=$(stat -c %s "$snap")

present=()
declare -A source_rows
rows_total=0
for t in "${copy_order[@]}"; do
  n=$(sqlite3 -readonly "$snap" "SELECT count(*) FROM \"$t\"" 2>/dev/null) || continue
  present+=("$t")
  source_rows[$t]=$n
  rows_total=$((rows_total + n))
done
echo "${#present[@]} tables, $rows_total rows, $snap_bytes bytes" >&2

# ---------------------------------------------------------------- delayed link
# A namespace of the benchmark's own (fwb<pid>) holds one end, a tap on this
# host the other; vde_switch and wirefilter between them delay every packet
# by delay_ms in each direction. Both stop by themselves after link_life
# seconds, and the cleanup removes the namespace. Needs root; without it the
# delayed figure is n/a.
delay_ms=2
link_life=$(( 900 + scale * 3 ))
link_ns="fwb$$"
link_host=10.231.$(( $$ % 250 )).1
link_peer=10.231.$(( $$ % 250 )).2
link_ok=0
link_up() {
  [ "$(id -u)" -eq 0 ] || return 1
  local sock="$work/vde" tap_a="fwa$$" tap_b="fwz$$" i
  ip netns add "$link_ns" || return 1
  setsid -f sh -c "sleep $link_life | timeout $link_life vde_switch --hub --tap $tap_a --sock $sock" \
    </dev/null >"$work/vde_switch.log" 2>&1
  for i in $(seq 1 50); do ip link show "$tap_a" >/dev/null 2>&1 && break; sleep 0.1; done
  ip addr add "$link_host/30" dev "$tap_a" && ip link set "$tap_a" up || return 1
  ip netns exec "$link_ns" setsid -f sh -c \
    "sleep $link_life | timeout $link_life wirefilter -v $sock:tap://$tap_b -d $delay_ms" \
    </dev/null >"$work/wirefilter.log" 2>&1
  for i in $(seq 1 50); do ip netns exec "$link_ns" ip link show "$tap_b" >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$link_ns" ip link set lo up &&
    ip netns exec "$link_ns" ip addr add "$link_peer/30" dev "$tap_b" &&
    ip netns exec "$link_ns" ip link set "$tap_b" up || return 1
}
link_down() { ip netns del "$link_ns" 2>/dev/null || true; }
say "delayed link ($delay_ms ms each way)"
if [ "$restore_only" -eq 0 ] && link_up; then
  link_ok=1
  export PG_SANDBOX_LINK="$link_host $link_peer/32"
else
  echo "no delayed link (needs root, ip netns and vde2): that figure is n/a" >&2
  link_down
fi

# ---------------------------------------------------------------- server
say "PostgreSQL"
dsn=$("$root/scripts/pg-sandbox.sh" start "$pgdir")
unset PG_SANDBOX_LINK
port=$(cat "$pgdir/port")
export PGCLIENTENCODING=UTF8
pg() { psql -X -q -v ON_ERROR_STOP=1 "$dsn dbname=$1" "${@:2}"; }
for d in fw_migrate fw_migrate4 fw_migrate_b fw_migrate4_b fw_delay4 fw_pgloader fw_copy fw_phases; do
  pg postgres -c "CREATE DATABASE $d"
done
pg_version=$(pg postgres -At -c "SHOW server_version")
postmaster=$(head -n 1 "$pgdir/data/postmaster.pid")
ticks=$(getconf CLK_TCK)

# The server's CPU time over a measurement: the postmaster's own and its
# reaped children's time plus that of every live child, read before and
# after (background processes included; only one load runs at a time).
server_ticks() {
  { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$postmaster/stat"
    for p in $(pgrep -P "$postmaster"); do awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || true; done
  } | awk '{ s += $1 } END { print s }'
}
cpu_watch_start() { cpu_start=$(server_ticks); }
# A backend that has just exited shows no time until the postmaster reaps
# it, so the end is read once no child is left exiting or a zombie.
cpu_watch_stop() {
  local i p busy
  sleep 0.2
  for i in $(seq 1 30); do
    busy=0
    sleep 0.1
    for p in $(pgrep -P "$postmaster"); do
      awk '$3 == "Z" || $3 == "X" { exit 1 }' "/proc/$p/stat" 2>/dev/null || busy=1
    done
    [ "$busy" -eq 0 ] && break
  done
  awk -v a="$cpu_start" -v b="$(server_ticks)" -v hz="$ticks" 'BEGIN { printf "%.1f", (b - a) / hz }'
}
pg_settings=$(pg postgres -At -c "SELECT string_agg(name || ' ' || current_setting(name), ', ' ORDER BY name)
  FROM pg_settings WHERE name IN ('fsync', 'shared_buffers', 'synchronous_commit', 'max_wal_size',
    'maintenance_work_mem', 'max_parallel_maintenance_workers')")
machine_lines() {
  echo "- date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "- machine: $(nproc) CPUs ($(lscpu | awk -F': +' '/Model name/ { print $2; exit }')), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM, $(uname -sr)"
  echo "- software: PostgreSQL $pg_version (sandbox: $pg_settings), SQLite $(sqlite3 --version | awk '{ print $1 }'), $(pgloader --version 2>/dev/null | head -1)"
  echo "- data: $( [ -n "$given_db" ] && echo "$given_db" || echo "sample scale $scale"), ${#present[@]} tables, $rows_total rows, snapshot $(mib $((snap_bytes / 1024))) MiB"
}

# ---------------------------------------------------------------- the pg_restore limit
# PostgreSQL's own parallel restore of the same data: a custom-format dump
# (pg_dump -Fc -Z0) of a target migrate produced, without the tool's control
# tables, restored with pg_restore -j N into an empty database; it COPYs into
# bare tables, then builds keys, indexes and foreign keys on N connections,
# reads no SQLite and proves nothing. Timed alternating with migrate --jobs N
# of the same snapshot, each into an empty database of its own, in two rounds
# (migrate 1, 4, restore 4, migrate 8, restore 8, then the reverse).
#
# The phases of each run come from the server's statement log of that
# database alone (log_min_duration_statement = 0 set on the database, the
# log lines prefixed with the epoch time): every statement's start and end.
# migrate prints nothing new for it.
control_tables=(migration_control migration_table_state migration_catchup)
restore_jobs=(4 8)
declare -A r_ok r_s r_cpu r_server_cpu r_rss_kib r_load r_db r_t0 r_t1
# log_db DB: statement logging for one database, with the times parseable.
log_db() { pg postgres -c "ALTER DATABASE $1 SET log_min_duration_statement = 0"; }
# timed_run LABEL DB COMMAND...: one run, its figures under LABEL.
timed_run() {
  local label=$1 db=$2 t0 t1 ok=1
  shift 2
  pg postgres -c CHECKPOINT
  r_load[$label]=$(loadavg)
  cpu_watch_start
  t0=$(now)
  /usr/bin/time -v -o "$work/run-$label.time" "$@" >"$work/run-$label.log" 2>&1 || ok=0
  t1=$(now)
  r_server_cpu[$label]=$(cpu_watch_stop)
  r_ok[$label]=$ok r_db[$label]=$db r_t0[$label]=$t0 r_t1[$label]=$t1
  r_s[$label]=$(elapsed "$t0" "$t1")
  r_cpu[$label]=$(awk -v u="$(timev 'User time' "$work/run-$label.time")" \
    -v s="$(timev 'System time' "$work/run-$label.time")" 'BEGIN { printf "%.2f", u + s }')
  r_rss_kib[$label]=$(timev 'Maximum resident set size' "$work/run-$label.time")
  [ "$ok" -eq 1 ] || { echo "$label failed:" >&2; tail -5 "$work/run-$label.log" >&2; }
  echo "$label: ${r_s[$label]} s (load ${r_load[$label]})" >&2
}
# migrate_run ROUND JOBS [c]: this build (label mJR), or the candidate (cJR).
migrate_run() {
  local kind=${3:-m} label db cmd=("$ferrowain")
  label=$kind$2$1 db=fw_r_$kind$2_$1
  if [ "$kind" = c ]; then read -r -a cmd <<<"$candidate"; fi
  pg postgres -c "CREATE DATABASE $db"
  log_db "$db"
  say "migrate --jobs $2 (round $1)${3:+, candidate}"
  timed_run "$label" "$db" "${cmd[@]}" migrate --source "$snap" --target "$dsn dbname=$db" \
    --migration-id bench --jobs "$2" --out "$work/run-$label.json"
}
# both ROUND JOBS: this build's run and, given one, the candidate's, in
# the order of the round (the candidate second in the first round).
both() {
  if [ -z "$candidate" ]; then migrate_run "$1" "$2"
  elif [ "$1" -eq 1 ]; then migrate_run "$1" "$2"; migrate_run "$1" "$2" c
  else migrate_run "$1" "$2" c; migrate_run "$1" "$2"; fi
}
restore_run() {  # ROUND JOBS
  local label=r$2$1 db=fw_r_r$2_$1
  pg postgres -c "CREATE DATABASE $db"
  log_db "$db"
  say "pg_restore -j $2 (round $1)"
  timed_run "$label" "$db" pg_restore -j "$2" --no-owner -d "$dsn dbname=$db" "$work/target.dump"
}

# phases LABEL: the run's phases from its database's statement log, as
# "name seconds" lines. Windows follow one another in wall time; the
# connection-seconds inside the tables window add up every connection's
# statements of each kind (several run at once with more than one job).
phases() {
  local label=$1 db=${r_db[$1]} started="" verified=""
  if [ "${label:0:1}" != r ] && [ "${r_ok[$label]}" -eq 1 ]; then
    started=$(epoch "$(sed -n 's/^  "started_at": "\(.*\)",\{0,1\}$/\1/p' "$work/run-$label.json")")
    verified=$(epoch "$(sed -n 's/^  "verified_at": "\(.*\)",\{0,1\}$/\1/p' "$work/run-$label.json")")
  fi
  awk -v db="$db" -v t0="${r_t0[$label]}" -v t1="${r_t1[$label]}" -v st="$started" -v vf="$verified" '
    # A log entry starts "EPOCH [PID] DB LEVEL:"; a statement of several
    # lines continues on lines without that prefix.
    function take() {
      if (!open) return
      open = 0
      kind = "other"
      if (verb ~ /^(parse|bind)/) kind = "other"
      else if (text ~ /^COPY .* FROM (STDIN|stdin)/) kind = "copy"
      else if (text ~ /^CREATE (UNIQUE )?INDEX/) kind = "index"
      else if (text ~ /^ALTER TABLE .* ADD CONSTRAINT .*(PRIMARY KEY|UNIQUE)/) kind = "index"
      else if (text ~ /^ALTER TABLE .* ADD CONSTRAINT/) kind = "keys"
      else if (text ~ /(ORDER BY|TO STDOUT)/) kind = "scan"
      if (first == "" || start < first) first = start
      if (text ~ /^ *CREATE (TABLE|EXTENSION)/ && (schema_at == "" || start < schema_at)) schema_at = start
      if (text ~ /^INSERT INTO migration_control/) control_at = start
      if (text ~ /^INSERT INTO migration_table_state/ && end > last_done) last_done = end
      n++; s[n] = start; e[n] = end; k[n] = kind
    }
    /^[0-9]+\.[0-9]+ \[[0-9]+\] / { take() }
    /^[0-9]+\.[0-9]+ \[[0-9]+\] / && $3 == db && $4 == "LOG:" && $5 == "duration:" {
      end = $1 + 0; start = end - $6 / 1000; verb = $8
      text = $0; sub(/^[^:]*: +duration: [0-9.]+ ms +[^:]*: /, "", text)
      open = 1; next
    }
    open && !/^[0-9]+\.[0-9]+ \[[0-9]+\] / { sub(/^[ \t]+/, ""); text = text " " $0 }
    END {
      take()
      if (st == "") {
        # pg_restore: the data section, then the keys, indexes and foreign keys.
        for (i = 1; i <= n; i++) { if (k[i] == "copy" && e[i] > copy_end) copy_end = e[i]; cs[k[i]] += e[i] - s[i] }
        printf "start %.3f\n", first - t0
        printf "copy_window %.3f\n", copy_end - first
        printf "build_window %.3f\n", t1 - copy_end
        printf "copy_cs %.3f\nindex_cs %.3f\nkeys_cs %.3f\n", cs["copy"], cs["index"], cs["keys"]
        exit
      }
      # migrate: from the first statement to the schema step the checks
      # before writing; the store opening, lock, control tables and guard
      # up to started_at; the tables to the last table recorded done; the
      # verification to verified_at; then commit, report and exit.
      if (schema_at == "") schema_at = control_at
      for (i = 1; i <= n; i++) {
        if (s[i] >= st && e[i] <= last_done + 0.001) cs[k[i]] += e[i] - s[i]
        if (s[i] >= last_done && k[i] == "scan") { if (vs == "" || s[i] < vs) vs = s[i]; if (e[i] > ve) ve = e[i] }
      }
      printf "start %.3f\n", first - t0
      printf "checks %.3f\n", schema_at - first
      printf "schema %.3f\n", st - schema_at
      printf "tables %.3f\n", last_done - st
      printf "copy_cs %.3f\nindex_cs %.3f\nkeys_cs %.3f\nother_cs %.3f\n", cs["copy"], cs["index"], cs["keys"], cs["other"] + cs["scan"]
      printf "verification %.3f\n", vf - last_done
      printf "verify_scans %.3f\n", (vs == "") ? 0 : ve - vs
      printf "verify_after %.3f\n", (vs == "") ? vf - last_done : vf - ve
      printf "finish %.3f\n", t1 - vf
    }' "$pgdir/server.log"
}

restore_comparison() {
  say "the pg_restore limit: dump of a migrated target"
  # Epoch times in the log, so the phases need no date parsing.
  pg postgres -c "ALTER SYSTEM SET log_line_prefix = '%n [%p] %d '" -c "SELECT pg_reload_conf()" >/dev/null
  pg postgres -c "CREATE DATABASE fw_r_dumped"
  "$ferrowain" migrate --source "$snap" --target "$dsn dbname=fw_r_dumped" --migration-id bench --jobs 4 \
    --out "$work/dumped.json" >"$work/dumped.log" 2>&1 || { cat "$work/dumped.log" >&2; exit 1; }
  local excluded=() t
  for t in "${control_tables[@]}"; do excluded+=(-T "$t"); done
  pg_dump -Fc -Z0 "${excluded[@]}" -f "$work/target.dump" "$dsn dbname=fw_r_dumped"
  dump_bytes=$(stat -c %s "$work/target.dump")
  # Nothing of the tool's own bookkeeping is in the dump.
  if pg_restore -l "$work/target.dump" | grep -E "TABLE (DATA )?[a-z_]+ ($(IFS='|'; echo "${control_tables[*]}")) " >/dev/null; then
    echo "bench/run.sh: the dump holds a control table" >&2; exit 1
  fi
  both 1 1; both 1 4; restore_run 1 4; both 1 8; restore_run 1 8
  restore_run 2 8; both 2 8; restore_run 2 4; both 2 4; both 2 1
  # Both restores of a round hold what the migrated target holds.
  for l in r41 r81; do
    [ "${r_ok[$l]}" -eq 1 ] || continue
    "$build/bench_compare_tables" "$snap" "$dsn dbname=${r_db[$l]}" >"$work/compare-$l.txt" || true
  done
  pg postgres -c "ALTER SYSTEM RESET log_line_prefix" -c "SELECT pg_reload_conf()" >/dev/null
  declare -gA ph
  local l name v
  for l in $(run_order); do
    [ "${r_ok[$l]:-0}" -eq 1 ] || continue
    while read -r name v; do ph[$l.$name]=$v; done < <(phases "$l")
  done
}

# run_order: the labels of the comparison's runs, in the order they ran.
run_order() {
  if [ -z "$candidate" ]; then echo m11 m41 r41 m81 r81 r82 m82 r42 m42 m12
  else echo m11 c11 m41 c41 r41 m81 c81 r81 r82 c82 m82 r42 c42 m42 c12 m12; fi
}
# best KIND JOBS: the better of the two rounds' wall times.
best() { lower "$( [ "${r_ok[$1${2}1]:-0}" -eq 1 ] && echo "${r_s[$1${2}1]}" || echo n/a)" \
  "$( [ "${r_ok[$1${2}2]:-0}" -eq 1 ] && echo "${r_s[$1${2}2]}" || echo n/a)"; }

restore_report() {
  local l what j who
  echo "## migrate against pg_restore -j N (dump of a migrated target without control tables, $(mib $((dump_bytes / 1024))) MiB)"
  echo
  echo "| run (in the order run) | seconds | CPU s | server CPU s | peak RSS MiB | load |"
  echo "|---|---:|---:|---:|---:|---:|"
  for l in $(run_order); do
    case ${l:0:1} in m) what="migrate --jobs ${l:1:1}" ;; c) what="candidate migrate --jobs ${l:1:1}" ;;
      r) what="pg_restore -j ${l:1:1}" ;; esac
    echo "| $what, round ${l:2:1} | $( [ "${r_ok[$l]:-0}" -eq 1 ] && echo "${r_s[$l]}" || echo failed) | ${r_cpu[$l]} | ${r_server_cpu[$l]} | $(mib "${r_rss_kib[$l]}") | ${r_load[$l]} |"
  done
  echo
  echo "Phases of each migrate run in seconds (from the server's statement log of its database; the tables"
  echo "window's connection-seconds add up all connections, so they exceed the window with several jobs):"
  echo
  echo "| run | start (hash, first checks) | checks before writing | schema, lock, control, guard | tables | · COPY conn-s | · index builds conn-s | · foreign keys conn-s | · other conn-s | verification | · scans | · after the scans (re-hash, integrity, lock) | finish |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for l in m11 m12 c11 c12 m41 m42 c41 c42 m81 m82 c81 c82; do
    [ "${r_ok[$l]:-0}" -eq 1 ] || continue
    who=""
    [ "${l:0:1}" = c ] && who="candidate "
    echo "| ${who}--jobs ${l:1:1}, round ${l:2:1} | ${ph[$l.start]} | ${ph[$l.checks]} | ${ph[$l.schema]} | ${ph[$l.tables]} | ${ph[$l.copy_cs]} | ${ph[$l.index_cs]} | ${ph[$l.keys_cs]} | ${ph[$l.other_cs]} | ${ph[$l.verification]} | ${ph[$l.verify_scans]} | ${ph[$l.verify_after]} | ${ph[$l.finish]} |"
  done
  echo
  echo "| run | start | data (COPY) window | keys, indexes, foreign keys window | COPY conn-s | index and key builds conn-s | foreign keys conn-s |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for l in r41 r42 r81 r82; do
    [ "${r_ok[$l]:-0}" -eq 1 ] || continue
    echo "| pg_restore -j ${l:1:1}, round ${l:2:1} | ${ph[$l.start]} | ${ph[$l.copy_window]} | ${ph[$l.build_window]} | ${ph[$l.copy_cs]} | ${ph[$l.index_cs]} | ${ph[$l.keys_cs]} |"
  done
  echo
  echo "| ratio (better of two rounds) | figure | goal | result |"
  echo "|---|---:|---:|---|"
  goal "migrate --jobs 4 / pg_restore -j 4" "$(ratio "$(best m 4)" "$(best r 4)")" "<=" 1.0
  goal "· stretch" "$(ratio "$(best m 4)" "$(best r 4)")" "<=" 0.85
  goal "migrate --jobs 8 / pg_restore -j 8" "$(ratio "$(best m 8)" "$(best r 8)")" "<=" 1.0
  if [ -n "$candidate" ]; then
    for j in 1 4 8; do
      echo "| candidate / this build, --jobs $j | $(ratio "$(best c $j)" "$(best m $j)") | < 1.0 | |"
    done
  fi
  goal "migrate --jobs 8 / --jobs 4 (the goal is set at scale 1000)" "$(ratio "$(best m 8)" "$(best m 4)")" "<=" 0.8
  local v1 v4
  v1=$(lower "${ph[m11.verification]:-n/a}" "${ph[m12.verification]:-n/a}")
  v4=$(lower "${ph[m41.verification]:-n/a}" "${ph[m42.verification]:-n/a}")
  goal "verification, --jobs 4 / --jobs 1 (the goal is set at scale 1000)" "$(ratio "$v4" "$v1")" "<=" 0.3
  local rss=0
  for l in m11 m12 m41 m42 m81 m82; do [ "${r_rss_kib[$l]:-0}" -gt "$rss" ] && rss=${r_rss_kib[$l]}; done
  goal "migrate peak RSS, MiB (every run above)" "$(mib "$rss")" "<" 64
  echo
  for l in r41 r81; do
    [ -f "$work/compare-$l.txt" ] && echo "- pg_restore -j ${l:1:1} target against the source: $(diff_summary "$work/compare-$l.txt")"
  done
}

if [ "$restore_only" -eq 1 ]; then
  restore_comparison
  { echo "# ferrowain against pg_restore"; echo; machine_lines; echo; restore_report; } >"$work/results.md"
  [ -n "$out_file" ] && cp "$work/results.md" "$out_file"
  cat "$work/results.md"
  exit 0
fi

# ---------------------------------------------------------------- fileSHA256
say "fileSHA256, openssl, sha256sum on the snapshot (best of 3)"
cat "$snap" >/dev/null
best_mbps() {
  local best=0 start end
  for _ in 1 2 3; do
    start=$(now); "$@" >/dev/null; end=$(now)
    best=$(awk -v b="$snap_bytes" -v s="$start" -v e="$end" -v m="$best" \
      'BEGIN { r = b / 1e6 / (e - s); print (r > m) ? r : m }')
  done
  printf '%.0f' "$best"
}
sha_line=$("$build/bench_sha256" "$snap" 3)
sha_ours=$(echo "$sha_line" | awk '{ for (i = 1; i <= NF; i++) if ($i == "MB/s") printf "%.0f", $(i - 1) }')
sha_openssl=$(best_mbps openssl dgst -sha256 "$snap")
sha_sum=$(best_mbps sha256sum "$snap")
[ "$(echo "$sha_line" | awk '{ print $2 }')" = "$(sha256sum "$snap" | awk '{ print $1 }')" ] ||
  { echo "bench/run.sh: fileSHA256 and sha256sum disagree" >&2; exit 1; }

# ---------------------------------------------------------------- the data check alone
# What plan and migrate read before the schema step, on 1 and 4 readers
# (twice each); migrate --jobs 4 pays the 4-reader one inside its time.
data_check_s="n/a" data_check_1_s="n/a"
if [ -x "$build/bench_data_check" ]; then
  say "the data check alone (bench_data_check, 1 and 4 readers)"
  "$build/bench_data_check" "$snap" 4 >"$work/data-check.txt"
  data_check_s=$(awk '/4 reader/ { s = $5 + 0; if (b == "" || s < b) b = s } END { print (b == "") ? "n/a" : b }' "$work/data-check.txt")
  data_check_1_s=$(awk '/1 reader/ { s = $5 + 0; if (b == "" || s < b) b = s } END { print (b == "") ? "n/a" : b }' "$work/data-check.txt")
fi

# ---------------------------------------------------------------- schema step and table shapes
say "limit: schema step alone (opening the store on an empty database)"
schema_s=$("$build/bench_target_schema" "$dsn dbname=fw_copy" "$work/copy-artifacts" | awk '{ print $2 }')
declare -A cols pg_order sqlite_order csv_fields
while IFS=$'\t' read -r t c po so cf; do
  cols[$t]=$c; pg_order[$t]=$po; sqlite_order[$t]=$so; csv_fields[$t]=$cf
done < <(pg fw_copy -At -F $'\t' -f "$root/bench/table_shapes.sql")
for t in "${present[@]}"; do
  [ -n "${cols[$t]:-}" ] || { echo "bench/run.sh: the target schema has no table $t" >&2; exit 1; }
done

# ---------------------------------------------------------------- source-read limit
say "limit: sqlite3 reads every table in key order"
{
  echo ".mode list"
  for t in "${present[@]}"; do echo "SELECT ${cols[$t]} FROM \"$t\" ORDER BY ${sqlite_order[$t]};"; done
} >"$work/source-read.sql"
t0=$(now)
sqlite3 -batch -readonly "$snap" <"$work/source-read.sql" >/dev/null
source_read_s=$(elapsed "$t0" "$(now)")

# ---------------------------------------------------------------- ferrowain migrate
# measure_migrate LABEL DB JOBS [HOST]: one migrate of the snapshot into DB
# with --jobs JOBS (over the delayed link when HOST is the link's address),
# its phases sampled from pg_stat_activity every 20 ms. Sets m_ok, m_s,
# m_cpu, m_server_cpu, m_rss_kib, m_copy, m_verify and the phases of LABEL.
declare -A m_ok m_s m_cpu m_server_cpu m_rss_kib m_schema m_copy m_index m_scan m_other m_source m_verify m_owner m_finish m_load
# One line per sample: the time and what the migrating connections do. A
# COPY or pipelined insert shows as its statement, an index built after the
# load as its CREATE INDEX, a scan as its SELECT ... ORDER BY; while the
# source is scanned the target sits idle.
measure_migrate() {
  local label=$1 db=$2 jobs=$3 host=${4:-} target run=() t0 t1 ok=1 sampler_sql
  say "ferrowain migrate --jobs $jobs into $db${host:+ over the delayed link}"
  target="$dsn dbname=$db"
  if [ -n "$host" ]; then
    target="host=$host port=$port user=postgres dbname=$db"
    run=(ip netns exec "$link_ns")
  fi
  sampler_sql="SELECT extract(epoch FROM clock_timestamp())::numeric(20,6) || ' ' || CASE
    WHEN bool_or(state IN ('active', 'idle in transaction') AND (query LIKE 'INSERT INTO \"%' OR query LIKE 'COPY \"%')) THEN 'copy'
    WHEN bool_or(state = 'active' AND query LIKE 'CREATE %INDEX %') THEN 'index'
    WHEN bool_or(state = 'active' AND query LIKE 'SELECT %ORDER BY%') THEN 'scan'
    WHEN bool_or(state LIKE 'active%' OR state LIKE 'idle in transaction%') THEN 'other'
    ELSE 'idle' END
  FROM pg_stat_activity WHERE datname = '$db' AND pid <> pg_backend_pid()"
  printf '%s\n\\watch 0.02\n' "$sampler_sql" | psql -X -q -At "$dsn dbname=postgres" >"$work/samples-$label.txt" 2>/dev/null &
  sampler_pid=$!
  sleep 0.2
  pg postgres -c CHECKPOINT
  m_load[$label]=$(loadavg)
  cpu_watch_start
  t0=$(now)
  /usr/bin/time -v -o "$work/migrate-$label.time" "${run[@]}" "$ferrowain" migrate --source "$snap" \
    --target "$target" --migration-id bench --jobs "$jobs" --out "$work/migrate-$label.json" \
    >"$work/migrate-$label.log" 2>&1 || ok=0
  t1=$(now)
  m_server_cpu[$label]=$(cpu_watch_stop)
  sleep 0.1
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
  m_ok[$label]=$ok
  m_s[$label]=$(elapsed "$t0" "$t1")
  m_cpu[$label]=$(awk -v u="$(timev 'User time' "$work/migrate-$label.time")" \
    -v s="$(timev 'System time' "$work/migrate-$label.time")" 'BEGIN { printf "%.2f", u + s }')
  m_rss_kib[$label]=$(timev 'Maximum resident set size' "$work/migrate-$label.time")
  m_schema[$label]="n/a" m_copy[$label]="n/a" m_index[$label]="n/a" m_scan[$label]="n/a" m_other[$label]="n/a"
  m_source[$label]="n/a" m_verify[$label]="n/a" m_owner[$label]="n/a" m_finish[$label]="n/a"
  if [ "$ok" -eq 0 ]; then
    echo "ferrowain migrate --jobs $jobs failed:" >&2; cat "$work/migrate-$label.log" >&2
    return 0
  fi
  # Phase boundaries from the run's own timestamps: the report's started_at
  # (after the schema step, the control tables and the guard), the last
  # table's finished_at, and the report's verified_at.
  local started verified last_done
  started=$(epoch "$(sed -n 's/^  "started_at": "\(.*\)",\{0,1\}$/\1/p' "$work/migrate-$label.json")")
  verified=$(epoch "$(sed -n 's/^  "verified_at": "\(.*\)",\{0,1\}$/\1/p' "$work/migrate-$label.json")")
  last_done=$(epoch "$(pg "$db" -At -c "SELECT max(finished_at) FROM migration_table_state")")
  read -r m_schema[$label] m_copy[$label] m_index[$label] m_scan[$label] m_other[$label] m_source[$label] m_verify[$label] \
    m_owner[$label] m_finish[$label] < <(
    awk -v t0="$t0" -v t1="$t1" -v st="$started" -v ld="$last_done" -v vf="$verified" '
      { t[NR] = $1; c[NR] = $2 }
      END {
        # Each sample stands for the time up to the next one; the two
        # windows are split in the proportions the samples show.
        for (i = 1; i < NR; i++) {
          w = t[i + 1] - t[i]; if (w > 0.2) w = 0.2
          if (t[i] >= st && t[i] < ld) { tab[c[i]] += w; tabsum += w }
          else if (t[i] >= ld && t[i] < vf) { ver[c[i] == "scan" ? "scan" : "rest"] += w; versum += w }
        }
        wt = ld - st; wv = vf - ld
        f = tabsum > 0 ? wt / tabsum : 0; g = versum > 0 ? wv / versum : 0
        printf "%.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", st - t0, tab["copy"] * f, tab["index"] * f, tab["scan"] * f,
          tab["other"] * f, tab["idle"] * f, ver["scan"] * g, ver["rest"] * g, t1 - vf
      }' "$work/samples-$label.txt")
  m_started[$label]=$started
}
declare -A m_started
measure_migrate j1 fw_migrate 1
measure_migrate j4 fw_migrate4 4

# The first --jobs 1 run gives the per-table windows and the phases below.
migrate_ok=${m_ok[j1]}
migrate_s=${m_s[j1]} migrate_cpu=${m_cpu[j1]} migrate_server_cpu=${m_server_cpu[j1]} migrate_rss_kib=${m_rss_kib[j1]}
phase_schema=${m_schema[j1]} phase_copy=${m_copy[j1]} phase_index=${m_index[j1]} phase_scan=${m_scan[j1]} phase_other=${m_other[j1]}
phase_source=${m_source[j1]} phase_verify=${m_verify[j1]} phase_owner=${m_owner[j1]} phase_finish=${m_finish[j1]}

# Each table's share of a --jobs 1 run: from the previous table's
# finished_at (the first from started_at) to its own. The better of the two
# rounds counts, as for the wall times: a small table's window is tens of
# milliseconds, where another program's burst on the shared machine shows.
declare -A migrate_table_s
table_windows() {  # LABEL DB
  [ "${m_ok[$1]:-0}" -eq 1 ] || return 0
  local prev=${m_started[$1]} t fin s
  while read -r t fin; do
    fin=$(epoch "$fin")
    s=$(elapsed "$prev" "$fin")
    migrate_table_s[$t]=$(lower "${migrate_table_s[$t]:-n/a}" "$s")
    prev=$fin
  done < <(pg "$2" -At -F ' ' -c "SELECT table_name, finished_at FROM migration_table_state
    WHERE migration_id = 'bench' ORDER BY finished_at")
}

# The same three phases timed inside one process by the migrate benchmark
# (its own run into another database): a check on the sampled split.
in_source="n/a" in_copy="n/a" in_scan="n/a"
if [ -x "$build/bench_migrate_phases" ]; then
  say "the three phases timed in-process (bench_migrate_phases)"
  if "$build/bench_migrate_phases" "$snap" "$dsn dbname=fw_phases" >"$work/phases.txt" 2>&1; then
    in_source=$(awk '/^source scan/ { print $5 }' "$work/phases.txt")
    in_copy=$(awk '/^copy/ { print $4 }' "$work/phases.txt")
    in_scan=$(awk '/^target scan/ { print $5 }' "$work/phases.txt")
  else
    echo "bench_migrate_phases failed: $(tail -1 "$work/phases.txt")" >&2
  fi
fi

# ---------------------------------------------------------------- pgloader
say "pgloader, default SQLite settings"
pg postgres -c CHECKPOINT
pgloader_ok=1
pgloader_status=0
pgloader_load=$(loadavg)
cpu_watch_start
t0=$(now)
/usr/bin/time -v -o "$work/pgloader.time" timeout --kill-after=10 "$pgloader_timeout" \
  pgloader "sqlite://$snap" "pgsql://postgres@127.0.0.1:$port/fw_pgloader" >"$work/pgloader.log" 2>&1 ||
  { pgloader_status=$?; pgloader_ok=0; }
pgloader_note="exit 0"
[ "$pgloader_status" -eq 0 ] || pgloader_note="exit $pgloader_status"
if [ "$pgloader_status" -eq 124 ] || [ "$pgloader_status" -eq 137 ]; then
  pgloader_note="did not finish within $pgloader_timeout s and was stopped (hung)"
fi
pgloader_s=$(elapsed "$t0" "$(now)")
pgloader_server_cpu=$(cpu_watch_stop)
pgloader_cpu=$(awk -v u="$(timev 'User time' "$work/pgloader.time")" -v s="$(timev 'System time' "$work/pgloader.time")" \
  'BEGIN { printf "%.2f", u + s }')
pgloader_rss_kib=$(timev 'Maximum resident set size' "$work/pgloader.time")
pgloader_errors=$(awk '/Total import time/ { print $4 }' "$work/pgloader.log")
[ "$pgloader_ok" -eq 1 ] || { echo "pgloader failed:" >&2; tail -20 "$work/pgloader.log" >&2; }

# ---------------------------------------------------------------- COPY ingest limit
say "limit: psql \\copy of the same rows into the same schema, table by table"
mkdir -p "$work/csv"
t0=$(now)
for t in "${present[@]}"; do
  printf '.mode list\n.separator ","\n.nullvalue ""\nSELECT %s FROM "%s";\n' "${csv_fields[$t]}" "$t" |
    sqlite3 -batch -readonly "$snap" >"$work/csv/$t.csv"
done
export_s=$(elapsed "$t0" "$(now)")
{
  echo '\timing on'
  for t in "${present[@]}"; do
    echo "\\echo table $t"
    echo "\\copy \"$t\" (${cols[$t]}) FROM '$work/csv/$t.csv' WITH (FORMAT csv)"
  done
} >"$work/copy-in.sql"
pg postgres -c CHECKPOINT
copy_in_load=$(loadavg)
cpu_watch_start
t0=$(now)
pg fw_copy -f "$work/copy-in.sql" >"$work/copy-in.log"
copy_in_s=$(elapsed "$t0" "$(now)")
copy_in_server_cpu=$(cpu_watch_stop)
declare -A copy_table_s
while read -r t ms; do copy_table_s[$t]=$(awk -v m="$ms" 'BEGIN { printf "%.3f", m / 1000 }'); done < <(
  awk '$1 == "table" { t = $2 } $1 == "Time:" { print t, $2 }' "$work/copy-in.log")
rm -rf "$work/csv"

# ---------------------------------------------------------------- second round, reversed
measure_migrate j4b fw_migrate4_b 4
measure_migrate j1b fw_migrate_b 1
table_windows j1 fw_migrate
table_windows j1b fw_migrate_b
if [ "$link_ok" -eq 1 ]; then
  say "round trip over the delayed link"
  link_rtt_ms=$(ip netns exec "$link_ns" psql -X -At "host=$link_host port=$port user=postgres dbname=postgres" \
    -c '\timing on' -c 'SELECT 1' -c 'SELECT 1' -c 'SELECT 1' -c 'SELECT 1' -c 'SELECT 1' 2>&1 |
    awk '/^Time:/ { v = $2; if (min == "" || v + 0 < min + 0) min = v } END { printf "%.2f", min }')
  measure_migrate d4 fw_delay4 4 "$link_host"
else
  link_rtt_ms="n/a"
  m_ok[d4]=0 m_s[d4]="n/a" m_rss_kib[d4]=0
fi

restore_comparison

# ---------------------------------------------------------------- target-read limit
# The same statement text migrate's target scans send, streamed out by COPY.
read_db=fw_migrate
[ "$migrate_ok" -eq 1 ] || read_db=fw_copy
say "limit: COPY (SELECT ... ORDER BY key) TO STDOUT of every table ($read_db)"
for t in "${present[@]}"; do
  echo "COPY (SELECT ${cols[$t]} FROM \"$t\" ORDER BY ${pg_order[$t]}) TO STDOUT;"
done >"$work/copy-out.sql"
cpu_watch_start
t0=$(now)
pg "$read_db" -f "$work/copy-out.sql" >/dev/null
copy_out_s=$(elapsed "$t0" "$(now)")
copy_out_server_cpu=$(cpu_watch_stop)

# ---------------------------------------------------------------- what each target holds
say "comparing every target with the source"
"$build/bench_compare_tables" "$snap" "$dsn dbname=fw_pgloader" >"$work/compare-pgloader.txt" || true
"$build/bench_compare_tables" "$snap" "$dsn dbname=fw_copy" >"$work/compare-copy.txt"
if [ "$migrate_ok" -eq 1 ]; then
  "$build/bench_compare_tables" "$snap" "$dsn dbname=fw_migrate" >"$work/compare-migrate.txt"
fi

column_shapes="SELECT table_name || '.' || column_name, data_type, is_nullable FROM information_schema.columns
  WHERE table_schema = current_schema() AND table_name = ANY (string_to_array('${present[*]}', ' ')) ORDER BY 1"
pg fw_copy -At -F $'\t' -c "$column_shapes" >"$work/columns-ours.txt"
pg fw_pgloader -At -F $'\t' -c "$column_shapes" >"$work/columns-pgloader.txt"
# The columns of the copied tables as pgloader made them, against the
# target schema: types it chose differently ("ours -> theirs: count
# (examples)"), NOT NULL it dropped, columns it did not make.
column_changes=$(awk -F '\t' '
  function note(k, name) { cnt[k]++; if (cnt[k] <= 4) ex[k] = ex[k] (cnt[k] > 1 ? ", " : "") name }
  FNR == NR { type[$1] = $2; nullable[$1] = $3; next }
  { seen[$1] = 1
    if (!($1 in type)) next
    if (type[$1] != $2) note("type " type[$1] " -> " $2, $1)
    if (nullable[$1] == "NO" && $3 == "YES") note("NOT NULL dropped", $1) }
  END {
    for (c in type) if (!(c in seen)) note("column not created", c)
    for (k in cnt) printf "%s: %d column%s (%s%s)\n", k, cnt[k], (cnt[k] > 1 ? "s" : ""), ex[k], (cnt[k] > 4 ? ", …" : "")
  }' "$work/columns-ours.txt" "$work/columns-pgloader.txt" | sort)
copied="string_to_array('${present[*]}', ' ')"
constraint_counts="SELECT count(*) FILTER (WHERE contype = 'p') || ' primary keys, ' ||
  count(*) FILTER (WHERE contype = 'f') || ' foreign keys, ' ||
  count(*) FILTER (WHERE contype = 'u') || ' unique constraints, ' ||
  count(*) FILTER (WHERE contype = 'c') || ' checks, ' ||
  (SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ANY ($copied)) || ' indexes (' ||
  (SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ANY ($copied)
     AND indexdef LIKE 'CREATE UNIQUE%') || ' unique)'
  FROM pg_constraint
  WHERE connamespace = current_schema()::regnamespace AND conrelid::regclass::text = ANY ($copied)"
ours_constraints=$(pg fw_copy -At -c "$constraint_counts")
pgloader_constraints=$(pg fw_pgloader -At -c "$constraint_counts")
pgloader_extra_tables=$(pg fw_pgloader -At -c "SELECT string_agg(table_name, ' ' ORDER BY table_name)
  FROM information_schema.tables WHERE table_schema = current_schema()
  AND table_name <> ALL (string_to_array('${present[*]}', ' '))")

# ---------------------------------------------------------------- results
limits_s=$(awk -v a="$schema_s" -v b="$source_read_s" -v c="$copy_in_s" -v d="$copy_out_s" \
  'BEGIN { printf "%.3f", a + 2 * b + c + 2 * d }')
rate() { awk -v r="$rows_total" -v s="$1" 'BEGIN { if (s == "n/a" || s + 0 <= 0) print "n/a"; else printf "%.0f", r / s }'; }
ok_or_na() { [ "$migrate_ok" -eq 1 ] && echo "$1" || echo "n/a"; }

migrate_total=$(ok_or_na "$migrate_s")
# The load of a table is its copy and the indexes built after it.
phase_load=$(awk -v a="$phase_copy" -v b="$phase_index" 'BEGIN { if (a == "n/a") print "n/a"; else printf "%.3f", a + b }')
# lab_s LABEL: the run's seconds, n/a when it failed.
lab_s() { [ "${m_ok[$1]:-0}" -eq 1 ] && echo "${m_s[$1]}" || echo "n/a"; }
lab_rss() { [ "${m_ok[$1]:-0}" -eq 1 ] && mib "${m_rss_kib[$1]}" || echo "n/a"; }
j1_best=$(lower "$(lab_s j1)" "$(lab_s j1b)")
j4_best=$(lower "$(lab_s j4)" "$(lab_s j4b)")
j1_verify=$(lower "$( [ "${m_ok[j1]}" -eq 1 ] && echo "${m_verify[j1]}" || echo n/a)" \
  "$( [ "${m_ok[j1b]}" -eq 1 ] && echo "${m_verify[j1b]}" || echo n/a)")
j4_verify=$(lower "$( [ "${m_ok[j4]}" -eq 1 ] && echo "${m_verify[j4]}" || echo n/a)" \
  "$( [ "${m_ok[j4b]}" -eq 1 ] && echo "${m_verify[j4b]}" || echo n/a)")
j4_rss_kib=$(awk -v a="${m_rss_kib[j4]:-0}" -v b="${m_rss_kib[j4b]:-0}" -v c="${m_rss_kib[d4]:-0}" \
  'BEGIN { m = a; if (b > m) m = b; if (c > m) m = c; print m }')
# The copy goal holds table by table: the lowest ratio among the tables with
# 1 % of the rows or more (the table's whole migrate window against its COPY).
worst_table="n/a" worst_ratio="n/a"
for t in "${present[@]}"; do
  [ $((source_rows[$t] * 100)) -ge "$rows_total" ] || continue
  r=$(ratio "${copy_table_s[$t]:-n/a}" "${migrate_table_s[$t]:-n/a}")
  [ "$r" = "n/a" ] && continue
  if [ "$worst_ratio" = "n/a" ] || awk -v a="$r" -v b="$worst_ratio" 'BEGIN { exit !(a + 0 < b + 0) }'; then
    worst_ratio=$r worst_table=$t
  fi
done
pgloader_total=$pgloader_s
[ "$pgloader_ok" -eq 1 ] || pgloader_total="n/a"
migrate_rss_mib=$(mib "$migrate_rss_kib")
pgloader_rss_mib=$(mib "$pgloader_rss_kib")

report() {
  echo "# ferrowain benchmark"
  echo
  machine_lines
  echo
  echo "| measurement | seconds | rows/s | CPU s | server CPU s | peak RSS MiB | load |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for l in j1 j4 j4b j1b d4; do
    [ -n "${m_s[$l]:-}" ] || continue
    case $l in j1) what="--jobs 1, first round" ;; j4) what="--jobs 4, first round" ;;
      j4b) what="--jobs 4, second round" ;; j1b) what="--jobs 1, second round" ;;
      d4) what="--jobs 4 over the delayed link (${delay_ms} ms each way, round trip $link_rtt_ms ms)" ;; esac
    echo "| ferrowain migrate $what | $(lab_s $l) | $(rate "$(lab_s $l)") | ${m_cpu[$l]:-n/a} | ${m_server_cpu[$l]:-n/a} | $(lab_rss $l) | ${m_load[$l]:-n/a} |"
    echo "| · copy / index builds (sampled) / final verification scans | ${m_copy[$l]:-n/a} / ${m_index[$l]:-n/a} / ${m_verify[$l]:-n/a} | | | | | |"
  done
  echo "| ferrowain migrate --jobs 1, first round, in detail: total | $migrate_total | $(rate "$migrate_total") | $(ok_or_na "$migrate_cpu") | $(ok_or_na "$migrate_server_cpu") | $(ok_or_na "$migrate_rss_mib") | ${m_load[j1]:-n/a} |"
  echo "| · snapshot hash, checks before writing, schema step, control tables, guard (until started_at) | $phase_schema | | | | | |"
  echo "| · copy (COPY or pipelined inserts; the source scan of a table still to copy runs inside it) | $phase_copy | $(rate "$phase_copy") | | | | |"
  echo "| · secondary indexes built after the load (CREATE INDEX) | $phase_index | | | | | |"
  echo "| · target idle in the table window (source scans of tables found done, client work) | $phase_source | | | | | |"
  echo "| · target busy with a SELECT … ORDER BY in the table window | $phase_scan | | | | | |"
  echo "| · catalogue, lock, counts, sequences, state rows | $phase_other | | | | | |"
  echo "| · owner check | $phase_owner | | | | | |"
  echo "| · final verification scans | $phase_verify | $(rate "$phase_verify") | | | | |"
  echo "| · report and control row (after verified_at) | $phase_finish | | | | | |"
  echo "| · in-process check: source scans / copy / target scans | $in_source / $in_copy / $in_scan | | | | | |"
  echo "| pgloader, default SQLite load | $pgloader_total | $(rate "$pgloader_total") | $pgloader_cpu | $pgloader_server_cpu | $pgloader_rss_mib | $pgloader_load |"
  echo "| limit: schema step alone | $schema_s | | | | | |"
  echo "| limit: sqlite3 reads every table in key order | $source_read_s | $(rate "$source_read_s") | | | | |"
  echo "| limit: psql \\copy CSV into the schema (indexes, foreign keys in place) | $copy_in_s | $(rate "$copy_in_s") | | $copy_in_server_cpu | | $copy_in_load |"
  echo "| limit: COPY (SELECT … ORDER BY key) TO STDOUT | $copy_out_s | $(rate "$copy_out_s") | | $copy_out_server_cpu | | |"
  echo "| limit: sum (schema + 2 × sqlite3 read + COPY in + 2 × COPY out) | $limits_s | | | | | |"
  echo "| fileSHA256 on the snapshot | | $sha_ours MB/s | | | | |"
  echo "| openssl dgst -sha256 | | $sha_openssl MB/s | | | | |"
  echo "| sha256sum | | $sha_sum MB/s | | | | |"
  echo
  echo "Phases: started_at and verified_at of the report and each table's finished_at bound the windows;"
  echo "the table window is split by 20 ms samples of pg_stat_activity (a COPY or INSERT running: copy;"
  echo "a CREATE INDEX: index builds; a SELECT … ORDER BY: target scan; any other statement: catalogue"
  echo "and the rest; target idle: anything else the client does), the closing window"
  echo "into verification scans and owner check. A table still to copy is fingerprinted by the copy's own"
  echo "pass over the source, so in a first run its source scan is inside the copy and cannot be sampled;"
  echo "the scan goals therefore use the in-process line, which times sourceScan, copyRows and targetScan"
  echo "separately inside one process (bench_migrate_phases, a separate run into another database)."
  echo "CSV export for the COPY limit, not counted: $export_s s."
  echo
  echo "| ratio | figure | goal | result |"
  echo "|---|---:|---:|---|"
  goal "migrate --jobs 4 / pgloader, wall time (better of two rounds)" "$(ratio "$j4_best" "$pgloader_total")" "<=" 1.0
  goal "· stretch" "$(ratio "$j4_best" "$pgloader_total")" "<=" 0.8
  goal "migrate --jobs 1 / pgloader, wall time (better of two rounds)" "$(ratio "$j1_best" "$pgloader_total")" "<=" 1.4
  goal "verification scans, --jobs 4 / --jobs 1" "$(ratio "$j4_verify" "$j1_verify")" "<=" 0.4
  goal "migrate --jobs 4 peak RSS, MiB (every --jobs 4 run)" "$(mib "$j4_rss_kib")" "<" 64
  goal "pgloader / migrate --jobs 4, peak RSS" "$(ratio "$pgloader_rss_kib" "$j4_rss_kib")" ">=" 10
  goal "delayed link / loopback, --jobs 4" "$(ratio "$(lab_s d4)" "$j4_best")" "<=" 1.5
  goal "ferrowain / pgloader, wall time (--jobs 1, first round)" "$(ratio "$migrate_total" "$pgloader_total")" "<=" 2
  goal "pgloader / ferrowain, peak RSS" "$(ratio "$pgloader_rss_kib" "$(ok_or_na "$migrate_rss_kib")")" ">=" 10
  goal "ferrowain peak RSS, MiB" "$(ok_or_na "$migrate_rss_mib")" "<" 64
  goal "copy rows/s / COPY rows/s (= COPY s / copy and index builds s)" "$(ratio "$copy_in_s" "$phase_load")" ">=" 0.5
  goal "· the same, in-process copy time" "$(ratio "$copy_in_s" "$in_copy")" ">=" 0.5
  goal "· table by table: the lowest among the largest tables ($worst_table)" "$worst_ratio" ">=" 0.9
  goal "source scan / sqlite3 read (= sqlite3 s / in-process scan s)" "$(ratio "$source_read_s" "$in_source")" ">=" 0.7
  goal "target scan / COPY out (= COPY out s / in-process scan s)" "$(ratio "$copy_out_s" "$in_scan")" ">=" 0.7
  goal "· the same, final verification scans of the run" "$(ratio "$copy_out_s" "$phase_verify")" ">=" 0.7
  goal "total migrate / sum of limits" "$(ratio "$migrate_total" "$limits_s")" "<=" 1.3
  goal "fileSHA256 / openssl" "$(ratio "$sha_ours" "$sha_openssl")" ">=" 0.9
  goal "data check on 4 readers ($data_check_s s; 1 reader $data_check_1_s s) / migrate --jobs 4" "$(ratio "$data_check_s" "$j4_best")" "<=" 0.1
  echo
  echo "## the largest tables (1 % of the rows or more)"
  echo
  echo "| table | rows | migrate --jobs 1 s (all its steps; better of two rounds) | COPY in s | COPY s / migrate s |"
  echo "|---|---:|---:|---:|---:|"
  for t in "${present[@]}"; do
    [ $((source_rows[$t] * 100)) -ge "$rows_total" ] || continue
    m=${migrate_table_s[$t]:-n/a}
    echo "| $t | ${source_rows[$t]} | $m | ${copy_table_s[$t]:-n/a} | $(ratio "${copy_table_s[$t]:-n/a}" "$m") |"
  done
  echo
  echo "## pgloader's target against the source"
  echo
  echo "- run: $pgloader_note; errors in its summary: ${pgloader_errors:-none printed}"
  awk 'NF >= 4 && $1 ~ /^[a-z_]+$/ && $2 ~ /^[0-9]+$/ && $2 > 0 { printf "  - table %s: %s errors (%s rows loaded)\n", $1, $2, $3 }' \
    "$work/pgloader.log"
  { grep -E ' (ERROR|WARNING|FATAL) ' "$work/pgloader.log" || true; } | sed -E 's/^[0-9T:.-]+Z //' | sort | uniq -c | head -8 |
    awk '{ c = $1; $1 = ""; printf "  - %d × %s\n", c, substr($0, 2) }'
  echo "- rows: $(diff_summary "$work/compare-pgloader.txt")"
  awk '$1 == "table" && $3 == "absent" { printf "  - %s: absent\n", $2 }
       $1 == "table" && $3 == "source" && ($8 + $10 + $12) > 0 { printf "  - %s: missing %s, extra %s, changed %s\n", $2, $8, $10, $12 }
       $1 == "column" { sub(/^ +/, ""); printf "    - %s\n", $0 }' "$work/compare-pgloader.txt"
  echo "- columns of the copied tables against the target schema:"
  if [ -n "$column_changes" ]; then echo "$column_changes" | sed 's/^/  - /'; else echo "  - no difference"; fi
  echo "- constraints and indexes of the copied tables: ours $ours_constraints; pgloader's $pgloader_constraints"
  echo "- tables pgloader created that migrate does not copy: ${pgloader_extra_tables:-none}"
  echo
  restore_report
  echo
  echo "## the other targets against the source"
  echo
  echo "- COPY limit target: $(diff_summary "$work/compare-copy.txt")"
  if [ "$migrate_ok" -eq 1 ]; then
    echo "- ferrowain target: $(diff_summary "$work/compare-migrate.txt")"
  else
    echo "- ferrowain migrate failed: $(tail -1 "$work/migrate.log")"
  fi
}

report >"$work/results.md"
[ -n "$out_file" ] && cp "$work/results.md" "$out_file"
cat "$work/results.md"

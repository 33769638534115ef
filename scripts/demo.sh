#!/usr/bin/env bash
# The tool end to end on a database of its own: installs what is needed,
# builds, makes a small live SQLite database (WAL, as the backend keeps it)
# and an artifact directory in a temporary directory, freezes the database
# with `backup`, and reports on the snapshot with `inventory --artifacts`.
# Then the main job: a sample database of the backend's full schema is frozen,
# inventoried and migrated into a throwaway PostgreSQL server, twice (the
# second run resumes and confirms every table); the server is stopped at exit.
# Runs on a fresh Debian machine, as root or as a user with sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

step() { printf '\n== %s\n' "$*"; }
# Each command is printed as a shell would take it back (a DSN with spaces in
# quotes), so that a line copied from the output runs the same command.
quoted() {
  local w out=""
  for w in "$@"; do
    if [[ -n $w && $w =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      out+=" $w"
    else
      out+=" '${w//\'/\'\\\'\'}'"
    fi
  done
  printf '%s' "${out# }"
}
show() { printf '$ %s\n' "$(quoted "$@")"; "$@"; }

step "packages and build"
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh
bin="$root/${BUILD_DIR:-build}/ferrowain"
sample="$root/${BUILD_DIR:-build}/ferrowain-sample"

work=$(mktemp -d /tmp/ferrowain-demo.XXXXXX)
pgdir=$(mktemp -d /tmp/ferrowain-demo-pg.XXXXXX)
cleanup() { "$root/scripts/pg-sandbox.sh" stop "$pgdir" >/dev/null 2>&1 || true; rm -rf "$work" "$pgdir"; }
trap cleanup EXIT
cd "$work"

step "a small live database in $work/live/app.db"
mkdir -p live
sqlite3 live/app.db <<'SQL'
PRAGMA journal_mode=WAL;
CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL);
INSERT INTO schema_migrations VALUES
  (1, 'init', '2026-01-05T09:00:00Z'),
  (2, 'conversations', '2026-02-11T10:30:00Z'),
  (3, 'artifacts', '2026-03-02T08:15:00Z');
CREATE TABLE projects(id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE users(id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE conversations(id TEXT PRIMARY KEY, owner TEXT NOT NULL, title TEXT);
CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id TEXT NOT NULL, body TEXT);
CREATE TABLE artifacts(id TEXT PRIMARY KEY, path TEXT NOT NULL, bytes INTEGER NOT NULL);
INSERT INTO projects VALUES ('p1', 'Harbour survey');
INSERT INTO users VALUES ('u1', 'Ines', '2026-01-05T09:01:00Z'), ('u2', 'Tomás', '2026-01-06T14:22:00Z');
INSERT INTO conversations VALUES ('c1', 'u1', 'Tide tables'), ('c2', 'u2', '潮汐表');
INSERT INTO messages(conversation_id, body) VALUES
  ('c1', 'When is high water?'), ('c1', 'At 14:05.'), ('c2', '明天几点涨潮？');
INSERT INTO artifacts VALUES ('a1', 'c1/tides.csv', 24), ('a2', 'c2/chart.txt', 13);
SQL
chmod 600 live/app.db
mkdir -p artifacts/c1 artifacts/c2
printf 'time,height\n14:05,4.2\n' >artifacts/c1/tides.csv
printf 'chart v1\n---\n' >artifacts/c2/chart.txt
ls -l live

step "backup: freeze the live database into a snapshot"
show "$bin" backup --source live/app.db --out snapshots/app-snap.db
ls -l snapshots

step "backup refuses to overwrite the snapshot"
set +e
show "$bin" backup --source live/app.db --out snapshots/app-snap.db
echo "exit status $?"
set -e

step "inventory: the snapshot and the artifact directory, report on standard output"
show "$bin" inventory --source snapshots/app-snap.db --artifacts artifacts

step "inventory: the live database into a report file"
show "$bin" inventory --source live/app.db --out reports/live.json
show cat reports/live.json

step "migrate: a sample database of the backend's full schema (39 tables), frozen and inventoried"
show "$sample" --out live/velmoria.db --scale 2 --seed 42
show "$bin" backup --source live/velmoria.db --out snapshots/velmoria-snap.db
show "$bin" inventory --source snapshots/velmoria-snap.db --out reports/velmoria-inventory.json
grep -E '"(integrity|source_schema_version|source_sha256)"' reports/velmoria-inventory.json

step "migrate: a throwaway PostgreSQL server and an empty target database"
dsn=$("$root/scripts/pg-sandbox.sh" start "$pgdir")
psql "$dsn" -qc "CREATE DATABASE velmoria ENCODING 'UTF8' TEMPLATE template0"
target="${dsn/dbname=postgres/dbname=velmoria}"
echo "target: $target"

step "migrate: first run (schema to version 25, 39 tables copied and verified)"
show "$bin" migrate --source snapshots/velmoria-snap.db --target "$target" --migration-id demo-2026-12 \
  --artifacts artifacts --out reports/migrate-1.json
show cat reports/migrate-1.json
psql "$target" -c "SELECT migration_id, left(source_snapshot_id, 12) AS snapshot, source_schema_version,
  started_at, finished_at, verified_at, length(report) AS report_bytes FROM migration_control"

step "migrate: the same command again resumes; every table is confirmed, nothing copied"
show "$bin" migrate --source snapshots/velmoria-snap.db --target "$target" --migration-id demo-2026-12 \
  --artifacts artifacts --out reports/migrate-2.json
echo "tables done(idempotent): $(grep -c '"done(idempotent)"' reports/migrate-2.json) of $(grep -c '"table"' reports/migrate-2.json)"

step "migrate: another migration id against this target is refused"
set +e
show "$bin" migrate --source snapshots/velmoria-snap.db --target "$target" --migration-id someone-else
echo "exit status $?"
set -e

step "done (the server is stopped, the temporary directories are removed)"

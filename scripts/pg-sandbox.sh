#!/usr/bin/env bash
# A throwaway PostgreSQL cluster on 127.0.0.1 for tests, the demo and benchmarks.
#
#   pg-sandbox.sh start DIR   initdb in DIR, start on a free port, print the DSN
#   pg-sandbox.sh stop DIR    stop the server and remove DIR
#
# As root the cluster runs as the postgres user. Authentication is trust on
# loopback only; the cluster lives as long as the caller keeps it.
#
# PG_SANDBOX_LINK="ADDRESS CLIENT-CIDR" also listens on ADDRESS and trusts
# CLIENT-CIDR: for a private link the caller has made to a namespace of its
# own (the benchmark's delayed link), never a real network.
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/initdb" ] || { echo "pg-sandbox: no PostgreSQL server installed (run scripts/setup.sh)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cmd=${1:-}; dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: pg-sandbox.sh start|stop DIR" >&2; exit 2; }

case "$cmd" in
start)
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
  chmod 700 "$dir"
  as_owner "$bindir/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth=trust >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  listen=127.0.0.1
  if [ -n "${PG_SANDBOX_LINK:-}" ]; then
    read -r link_addr link_clients <<<"$PG_SANDBOX_LINK"
    listen="127.0.0.1,$link_addr"
    echo "host all all $link_clients trust" >>"$dir/data/pg_hba.conf"
  fi
  for attempt in $(seq 1 20); do
    port=$(( 20000 + RANDOM % 40000 ))
    if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses=$listen -p $port -k $dir -c fsync=off -c max_connections=200 -c shared_buffers=256MB" \
        start >/dev/null 2>&1; then
      # With a link the server starts even when one of its addresses could
      # not be bound (the port taken there): such a start is tried again.
      if [ -n "${PG_SANDBOX_LINK:-}" ] && ! { "$bindir/pg_isready" -q -h 127.0.0.1 -p "$port" &&
          "$bindir/pg_isready" -q -h "$link_addr" -p "$port"; }; then
        as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
        continue
      fi
      echo "$port" >"$dir/port"
      echo "host=127.0.0.1 port=$port user=postgres dbname=postgres"
      exit 0
    fi
  done
  echo "pg-sandbox: server did not start" >&2; cat "$dir/server.log" >&2 || true; exit 1
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*) echo "usage: pg-sandbox.sh start|stop DIR" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need. Safe to run any number of times.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libsqlite3-dev sqlite3
  libpq-dev postgresql postgresql-contrib postgresql-client
  libssl-dev openssl
  libgtest-dev libgmock-dev googletest
  util-linux procps coreutils time
  man-db groff-base binutils dpkg dpkg-dev lintian
  locales-all
  pgbouncer
  iproute2 nftables
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

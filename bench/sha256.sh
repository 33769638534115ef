#!/usr/bin/env bash
# Compares fileSHA256 with `openssl dgst -sha256` and `sha256sum` on the same
# 1 GiB file, read from the page cache, in one run. Each tool gets three
# passes and its best one counts. Prints the three throughputs and the ratio
# of fileSHA256 to openssl (goal: at least 0.90), and fileSHA256's peak RSS.
#   BUILD_DIR=build bench/sha256.sh [SIZE_MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
size_mib=${1:-1024}
bin="$build/bench_sha256"
[ -x "$bin" ] || { echo "build first: BUILD_DIR=$build scripts/build.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/ferrowain-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
file="$work/data.bin"
echo "creating a ${size_mib} MiB file of random bytes in $work"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
cat "$file" >/dev/null  # into the page cache: the hash is measured, not the disk

# best_mbps CMD...: the best of three passes, in MB/s (10^6 bytes per second).
best_mbps() {
  local best=0 start end mbps
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    mbps=$(awk -v b="$bytes" -v ns="$((end - start))" 'BEGIN { printf "%.1f", b / 1e6 / (ns / 1e9) }')
    best=$(awk -v a="$best" -v b="$mbps" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$best"
}

ours_line=$("$bin" "$file" 3)
ours=$(echo "$ours_line" | awk '{ for (i = 1; i <= NF; i++) if ($i == "MB/s") print $(i - 1) }')
rss=$(echo "$ours_line" | awk '{ for (i = 1; i <= NF; i++) if ($i == "RSS") print $(i + 1) }')
ours_sha=$(echo "$ours_line" | awk '{ print $2 }')
openssl_mbps=$(best_mbps openssl dgst -sha256 "$file")
sum_mbps=$(best_mbps sha256sum "$file")
sum_sha=$(sha256sum "$file" | awk '{ print $1 }')
[ "$ours_sha" = "$sum_sha" ] || { echo "digest mismatch: $ours_sha vs $sum_sha" >&2; exit 1; }

printf '%-22s %10s MB/s   (peak RSS %s MiB)\n' "fileSHA256" "$ours" "$rss"
printf '%-22s %10s MB/s\n' "openssl dgst -sha256" "$openssl_mbps"
printf '%-22s %10s MB/s\n' "sha256sum" "$sum_mbps"
awk -v a="$ours" -v b="$openssl_mbps" 'BEGIN { printf "ratio fileSHA256 / openssl = %.3f (goal >= 0.90)\n", a / b }'

#!/usr/bin/env bash
# Memory of GET /instance/all under concurrent listers: the process's resident memory before,
# its peak while the listers run, and what is left after it has idled, with the instance table
# holding many rows.
#   bench/instance_all.sh [rows] [listers] [seconds]     defaults: 10000 8 20
# Needs the services' PostgreSQL (started here when it is not running). The rows are made
# through /instance/create in a database of their own, which is dropped first.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
rows=${1:-10000}
listers=${2:-8}
duration=${3:-20}
[ "$rows" -ge 1 ] && [ "$rows" -le 100000 ] || { echo "instance_all: rows must be 1..100000" >&2; exit 1; }
[ "$listers" -ge 1 ] && [ "$listers" -le 64 ] || { echo "instance_all: listers must be 1..64" >&2; exit 1; }
[ "$duration" -ge 1 ] && [ "$duration" -le 300 ] || { echo "instance_all: seconds must be 1..300" >&2; exit 1; }
# shellcheck source=bench/meridian_bench.sh
. "$here/bench/meridian_bench.sh"

db=meridian_bench_all
PGPASSWORD=$MERIDIAN_TEST_POSTGRES_PASSWORD psql -q -h "$MERIDIAN_TEST_POSTGRES_HOST" -p "$MERIDIAN_TEST_POSTGRES_PORT" \
  -U "$MERIDIAN_TEST_POSTGRES_USER" -d postgres -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1
start_meridian "$db"
port=$m_port
pid=$m_pid

kib() { awk -v k="$1" '$1 == k ":" {print $2}' "/proc/$pid/status"; }

echo "== /instance/all with $rows instances, $listers listers for ${duration}s"
start=$(date +%s)
seq 1 "$rows" | xargs -P 16 -I{} curl -s -o /dev/null -H 'apikey: bench' -H 'Content-Type: application/json' \
  -d '{"name":"bench-{}","token":"bench-token-{}"}' "http://127.0.0.1:$port/instance/create"
echo "created in $(($(date +%s) - start))s"
bytes=$(curl -s -H 'apikey: bench' "http://127.0.0.1:$port/instance/all" | wc -c)
sleep 2
before=$(kib VmRSS)
# The peak so far is the creation's; the listers' peak is read as the highest sample.
peak=$before
end=$(($(date +%s) + duration))
for l in $(seq 1 "$listers"); do
  (n=0
   while [ "$(date +%s)" -lt "$end" ]; do
     curl -s -o /dev/null -H 'apikey: bench' "http://127.0.0.1:$port/instance/all" && n=$((n + 1))
   done
   echo "$n" >"$work/lister.$l") &
done
while [ "$(date +%s)" -lt "$end" ]; do
  now=$(kib VmRSS)
  [ "$now" -le "$peak" ] || peak=$now
  sleep 0.2
done
wait_listers() { for l in $(seq 1 "$listers"); do while [ ! -s "$work/lister.$l" ]; do sleep 0.1; done; done; }
wait_listers
answers=$(cat "$work"/lister.* | awk '{s += $1} END {print s}')
sleep 10
after=$(kib VmRSS)
echo "answer: $bytes bytes; $answers answers in ${duration}s ($(awk -v a="$answers" -v d="$duration" 'BEGIN {printf "%.1f", a / d}')/s)"
echo "resident memory: before $((before / 1024)) MiB, peak while listing $((peak / 1024)) MiB, after 10 s idle $((after / 1024)) MiB"

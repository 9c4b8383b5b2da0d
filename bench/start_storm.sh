#!/usr/bin/env bash
# Many instances started at once while the host of the web-version lookup does not answer: how
# long N connects take, how long GET /instance/status takes while the clients start, and how
# many descriptors the process holds afterwards (log files among them).
#   bench/start_storm.sh [instances] [parallel callers]     defaults: 6000 16
# The lookup's host accepts connections and never answers (a hung host, the worst case); the
# service the clients dial is a closed port, so each start fails and retries as it would
# offline. Needs the services' PostgreSQL (started here when it is not running).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
count=${1:-6000}
callers=${2:-16}
[ "$count" -ge 1 ] && [ "$count" -le 20000 ] || { echo "start_storm: instances must be 1..20000" >&2; exit 1; }
[ "$callers" -ge 1 ] && [ "$callers" -le 64 ] || { echo "start_storm: callers must be 1..64" >&2; exit 1; }
# shellcheck source=bench/meridian_bench.sh
. "$here/bench/meridian_bench.sh"

# The hung host: accepts, reads, never answers.
hung_port=$(free_port)
cat >"$work/hung.py" <<'PY'
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
python3 "$work/hung.py" "$hung_port" &
pids+=("$!")
wait_port "$hung_port"
closed_port=$(free_port)

db=meridian_bench_storm
PGPASSWORD=$MERIDIAN_TEST_POSTGRES_PASSWORD psql -q -h "$MERIDIAN_TEST_POSTGRES_HOST" -p "$MERIDIAN_TEST_POSTGRES_PORT" \
  -U "$MERIDIAN_TEST_POSTGRES_USER" -d postgres -c "DROP DATABASE IF EXISTS $db" >/dev/null 2>&1
export PARLO_WEB_VERSION_URL="http://127.0.0.1:$hung_port/sw.js"
export PARLO_SERVICE_URL="wss://127.0.0.1:$closed_port/ws/chat"
start_meridian "$db"
port=$m_port
pid=$m_pid

echo "== $count instances started with the version host hung, $callers callers"
start=$(date +%s.%N)
seq 1 "$count" | xargs -P "$callers" -I{} curl -s -o /dev/null -H 'apikey: bench' -H 'Content-Type: application/json' \
  -d '{"name":"storm-{}","token":"storm-token-{}"}' "http://127.0.0.1:$port/instance/create"
created=$(date +%s.%N)
seq 1 "$count" | xargs -P "$callers" -I{} curl -s -o /dev/null -H 'apikey: storm-token-{}' \
  -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$port/instance/connect"
connected=$(date +%s.%N)
awk -v a="$start" -v b="$created" -v c="$connected" -v n="$count" \
  'BEGIN {printf "created in %.1f s; %d connects answered in %.1f s (%.0f/s)\n", b - a, n, c - b, n / (c - b)}'

# /instance/status of instances spread over the range, one after another, while the clients retry.
times=()
for i in $(seq 1 $((count / 50 > 0 ? count / 50 : 1)) "$count"); do
  times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "apikey: storm-token-$i" "http://127.0.0.1:$port/instance/status")")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "/instance/status: %d calls, median %.1f ms, slowest %.1f ms\n", NR, a[int((NR + 1) / 2)] * 1000, a[NR] * 1000}'

sleep 5
fds=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
logs=$(find "/proc/$pid/fd" -mindepth 1 -lname "$work/logs/*" | wc -l)
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
echo "descriptors: $fds open, of them $logs instance log files; $threads threads"

#!/usr/bin/env bash
# Authenticated requests while the services' PostgreSQL restarts under them: counts the
# answers of GET /instance/status with a valid token by status. A 401 would be a valid token
# refused because a pooled connection died with the old server; while the server is down the
# answer is 503, and afterwards 200 again.
#   bench/pg_restart.sh [seconds] [clients]
# MERIDIAN_BIN picks the binary (default: the optimised build, made here when missing).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
duration=${1:-12}
clients=${2:-8}
build="$here/build-release"
binary=${MERIDIAN_BIN:-$build/cmd/meridian/meridian}

scripts/services start postgres >/dev/null
set -a
# shellcheck disable=SC1091
. "$here/.services/env"
set +a
if [ -z "${MERIDIAN_BIN:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERIDIAN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${MERIDIAN_JOBS:-$(nproc)}" --target meridian >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
(cd "$work" && SERVER_PORT=$port GLOBAL_API_KEY=bench DATABASE_SAVE_MESSAGES=false \
  POSTGRES_HOST=$MERIDIAN_TEST_POSTGRES_HOST POSTGRES_PORT=$MERIDIAN_TEST_POSTGRES_PORT \
  POSTGRES_USER=$MERIDIAN_TEST_POSTGRES_USER POSTGRES_PASSWORD=$MERIDIAN_TEST_POSTGRES_PASSWORD \
  POSTGRES_DB=meridian_bench LOG_DIRECTORY="$work/logs" \
  exec "$binary" >"$work/meridian.out" 2>"$work/meridian.err") &
pids+=("$!")
for _ in $(seq 1 600); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

url="http://127.0.0.1:$port"
curl -s -o /dev/null -H 'apikey: bench' -H 'Content-Type: application/json' \
  -d '{"name":"bench","token":"bench-token"}' "$url/instance/create"

end=$(($(date +%s) + duration))
for c in $(seq 1 "$clients"); do
  (while [ "$(date +%s)" -lt "$end" ]; do
    curl -s -o /dev/null -m 5 -w '%{http_code}\n' -H 'apikey: bench-token' "$url/instance/status" || echo 000
  done >"$work/codes.$c") &
  pids+=("$!")
done
sleep $((duration / 3))
echo "== restarting PostgreSQL under $clients clients"
scripts/services restart postgres >/dev/null
wait "${pids[@]:1}" 2>/dev/null || true

echo "== /instance/status answers by status over ${duration}s (000: no answer)"
cat "$work"/codes.* | sort | uniq -c | sort -rn
bad=$(cat "$work"/codes.* | grep -c '^401$' || true)
echo "valid token refused (401): $bad"
grep -c 'the database failed' "$work/meridian.err" | sed 's/^/failed lookups logged: /'

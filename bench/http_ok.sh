#!/usr/bin/env bash
# Throughput of GET /server/ok next to nginx serving a static file of the same body, both on
# loopback, measured with wrk in the same run, and of the authenticated GET /instance/status
# (a token lookup in PostgreSQL) next to /server/ok. Reports requests per second and requests
# per CPU-second of each server (its own user + system time during the run), so the
# comparison holds per core whatever number of threads each one uses.
#   bench/http_ok.sh [seconds] [connections]
# Needs the services' PostgreSQL (started here when it is not running).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
duration=${1:-10}
connections=${2:-64}
[ "$duration" -ge 1 ] && [ "$duration" -le 120 ] || { echo "http_ok: duration must be 1..120 s" >&2; exit 1; }
# shellcheck source=bench/meridian_bench.sh
. "$here/bench/meridian_bench.sh"
start_meridian meridian_bench

# nginx with the same body as a static file, its access log on like Meridian's.
n_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf '{"status":"ok"}' >"$work/www/ok"
chmod -R a+rX "$work"
workers=$(nproc)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$n_port;
    location = /ok { root $work/www; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
n_pid=$!
pids+=("$n_pid")

wait_port "$n_port"
n_all=("$n_pid" $(pgrep -P "$n_pid"))

threads=$(( $(nproc) / 4 )); [ "$threads" -ge 1 ] || threads=1
# wrk needs at least one connection per thread.
[ "$threads" -le "$connections" ] || threads=$connections
[ "$connections" -ge 1 ] || { echo "http_ok: connections must be at least 1" >&2; exit 1; }

# The instance whose token /instance/status authenticates (kept from earlier runs).
curl -s -o /dev/null -H 'apikey: bench' -H 'Content-Type: application/json' \
  -d '{"name":"bench","token":"bench-token"}' "http://127.0.0.1:$m_port/instance/create"
status=$(curl -s -o /dev/null -w '%{http_code}' -H 'apikey: bench-token' "http://127.0.0.1:$m_port/instance/status")
[ "$status" = 200 ] || { echo "http_ok: /instance/status answered $status" >&2; exit 1; }

run() { # name url pids... (WRK_HEADER: one extra request header)
  local name=$1 url=$2
  shift 2
  local header=()
  [ -z "${WRK_HEADER:-}" ] || header=(-H "$WRK_HEADER")
  wrk -t"$threads" -c"$connections" -d1s "${header[@]}" "$url" >/dev/null  # warm-up
  local before after out rps
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "${header[@]}" "$url")
  after=$(cpu_ticks "$@")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local cpu_s
  cpu_s=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}')
  local per_core
  per_core=$(awk -v r="$rps" -v d="$duration" -v c="$cpu_s" 'BEGIN {printf "%.0f", (c > 0 ? r * d / c : 0)}')
  local errors
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  local p99
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-24s %10.0f req/s  p99 %8s  %6s CPU-s  %8s req per CPU-s %s\n' "$name" "$rps" "$p99" "$cpu_s" \
    "$per_core" "$errors"
  echo "$rps $per_core" >"$work/${name%% *}.result"
}

echo "== /server/ok, ${duration}s, ${connections} connections, wrk ${threads} threads, $(nproc) cores"
run "nginx static file" "http://127.0.0.1:$n_port/ok" "${n_all[@]}"
run "meridian /server/ok" "http://127.0.0.1:$m_port/server/ok" "$m_pid"
WRK_HEADER="apikey: bench-token" run "status /instance/status" "http://127.0.0.1:$m_port/instance/status" "$m_pid"
read -r n_rps n_core <"$work/nginx.result"
read -r m_rps m_core <"$work/meridian.result"
read -r s_rps s_core <"$work/status.result"
awk -v a="$m_rps" -v b="$n_rps" -v c="$m_core" -v d="$n_core" \
  'BEGIN {printf "meridian / nginx: %.2f of its throughput, %.2f of its throughput per core\n", a / b, c / d}'
awk -v a="$s_rps" -v b="$m_rps" -v c="$s_core" -v d="$m_core" \
  'BEGIN {printf "/instance/status / /server/ok: %.2f of its throughput, %.2f per core\n", a / b, c / d}'

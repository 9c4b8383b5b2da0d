#!/usr/bin/env bash
# Idle and slow HTTP clients against the process: many connections that send nothing, or only
# part of a request head, held open past the server's idle time-out. Reports, while they are
# held and after the time-out, how many the process still has open, its processor use, and how
# long GET /server/ok takes for a fresh client.
#   bench/idle_sockets.sh [connections] [seconds held]     defaults: 20600 150
# The process runs with its default time-outs (head 60 s, idle 120 s) and connection cap
# (10,000). Needs the services' PostgreSQL (started here when it is not running).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
total=${1:-20600}
hold=${2:-150}
[ "$total" -ge 2 ] && [ "$total" -le 40000 ] || { echo "idle_sockets: connections must be 2..40000" >&2; exit 1; }
[ "$hold" -ge 10 ] && [ "$hold" -le 600 ] || { echo "idle_sockets: seconds must be 10..600" >&2; exit 1; }
# shellcheck source=bench/meridian_bench.sh
. "$here/bench/meridian_bench.sh"
start_meridian meridian_bench
port=$m_port
pid=$m_pid

# The holders: each process keeps its share of the connections, half silent and half sending a
# request head one byte every 5 s, and finally reports how many the server closed.
cat >"$work/hold.py" <<'PY'
import asyncio, sys
port, count, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
closed = 0
async def one(i):
    global closed
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
    except Exception:
        return "refused"
    head = b"GET /server/ok HTTP/1.1\r\nHost: x\r\n"
    loop = asyncio.get_running_loop()
    end = loop.time() + hold
    sent = 0
    try:
        while loop.time() < end:
            if i % 2 and sent < len(head):
                w.write(head[sent:sent + 1]); sent += 1
                await w.drain()
            try:
                data = await asyncio.wait_for(r.read(1024), 5)
                if not data:
                    closed += 1
                    return "closed"
            except asyncio.TimeoutError:
                pass
        return "open"
    except Exception:
        closed += 1
        return "closed"
    finally:
        w.close()
async def main():
    results = await asyncio.gather(*(one(i) for i in range(count)))
    print(" ".join(f"{k}={results.count(k)}" for k in ("open", "closed", "refused")))
asyncio.run(main())
PY
fds() { find "/proc/$pid/fd" -maxdepth 1 -type l 2>/dev/null | wc -l; }
ticks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'; }
ok_time() { curl -s -o /dev/null -m 20 -w '%{time_total}s (%{http_code})' "http://127.0.0.1:$port/server/ok" || echo "no answer in 20 s"; }

echo "== $total idle or slow connections held ${hold}s"
half=$((total / 2))
python3 "$work/hold.py" "$port" "$half" "$hold" >"$work/a.out" &
pids+=("$!")
python3 "$work/hold.py" "$port" "$((total - half))" "$hold" >"$work/b.out" &
pids+=("$!")
hz=$(getconf CLK_TCK)
report() { # label
  local t0 t1
  t0=$(ticks)
  sleep 5
  t1=$(ticks)
  echo "$1: process descriptors $(fds), processor $(awk -v t=$((t1 - t0)) -v hz="$hz" 'BEGIN {printf "%.0f", 100 * t / hz / 5}')%, /server/ok $(ok_time)"
}
sleep 15
report "after 20 s"
sleep $((hold / 2 - 25 > 0 ? hold / 2 - 25 : 0))
report "after $((hold / 2)) s"
wait "${pids[1]}" "${pids[2]}" || true
report "after ${hold} s, holders done"
echo "holders: $(cat "$work/a.out") | $(cat "$work/b.out")"

# Shared by the load scripts that drive the built process: sourced after the script has read
# its arguments. Builds the process with optimisation, starts the services' PostgreSQL (when it
# is not running) and a work folder removed on exit with every process the script started.
#   start_meridian DB    starts the process on a free port with database DB: sets m_port, m_pid
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build="$here/build-release"

scripts/install-deps >/dev/null
scripts/services start postgres >/dev/null
set -a
# shellcheck disable=SC1091
. "$here/.services/env"
set +a
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERIDIAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${MERIDIAN_JOBS:-$(nproc)}" --target meridian >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() {
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1" >&2
  exit 1
}
# User + system clock ticks of a process and its threads; of every given pid together.
cpu_ticks() {
  local total=0 p ut st
  for p in "$@"; do
    # Fields 14 and 15 of /proc/<pid>/stat; the name field may hold blanks, so cut after ")".
    read -r ut st < <(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12, $13}')
    total=$((total + ut + st))
  done
  echo "$total"
}

# The process, its output and instance logs in the work folder.
start_meridian() {
  m_port=$(free_port)
  (cd "$work" && SERVER_PORT=$m_port GLOBAL_API_KEY=bench DATABASE_SAVE_MESSAGES=false \
    POSTGRES_HOST=$MERIDIAN_TEST_POSTGRES_HOST POSTGRES_PORT=$MERIDIAN_TEST_POSTGRES_PORT \
    POSTGRES_USER=$MERIDIAN_TEST_POSTGRES_USER POSTGRES_PASSWORD=$MERIDIAN_TEST_POSTGRES_PASSWORD \
    POSTGRES_DB=$1 LOG_DIRECTORY="$work/logs" \
    exec "$build/cmd/meridian/meridian" >"$work/meridian.out" 2>"$work/meridian.err") &
  m_pid=$!
  pids+=("$m_pid")
  wait_port "$m_port"
}

#!/usr/bin/env bash
# The fleet figures and their limit in one run: bench_fleet through the built binary, then on
# the same cores the least a durable text costs in its pieces, from the programs that measure
# them: the bare Signal cipher per device (bench_send's bare_us_per_device), a Noise frame
# sealed and opened (bench_noise, 256 bytes) and a node encoded and decoded (bench_binary).
#   bench/fleet.sh [bench_fleet arguments]    (scripts/services started, .services/env sourced)
# FLEET_DEVICES: devices one text is encrypted for (default 3: the recipient's phone and
# companion and the sender's own phone). The limit per core count the process may use:
#   send    = devices x cipher + node encode + 2 node decodes + 2 frames (the message, its ack)
#   receive = cipher + node decode + node encode + 2 frames (the message, its receipt)
# The cipher's decryption is taken to cost what its encryption does.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build-release"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$here/scripts/install-deps"
# With the tests configured, for the peer program; only the four programs and what they link.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERIDIAN_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "${MERIDIAN_JOBS:-$(nproc)}" --target bench_fleet bench_send bench_noise bench_binary
# The binary and the peer program each hold a little over one descriptor per instance, which a
# fleet of thousands takes past the usual limit: the hard limit is raised where this shell may
# (to MERIDIAN_FLEET_FDS, default 65536), and the binary and the peer inherit it from bench_fleet.
want_fds=${MERIDIAN_FLEET_FDS:-65536}
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_fds" ]; then
  ulimit -Hn "$want_fds" 2>/dev/null || echo "fleet: the descriptor limit stays $(ulimit -Hn)" >&2
fi
ulimit -Sn "$(ulimit -Hn)"
"$build/bench/bench_fleet" --benchmark_out="$out/fleet.json" --benchmark_out_format=json "$@"
"$build/bench/bench_send" --benchmark_filter='BM_SendDM4Devices' --benchmark_format=json >"$out/send.json"
"$build/bench/bench_noise" --benchmark_filter='BM_NoiseFrameSealAndOpen/256' --benchmark_format=json >"$out/noise.json"
"$build/bench/bench_binary" --benchmark_filter='BM_Node(En|De)code/0' --benchmark_format=json >"$out/binary.json"

python3 - "$out" "${FLEET_DEVICES:-3}" <<'PY'
import json, os, sys

out, devices = sys.argv[1], int(sys.argv[2])

def runs(name):
    with open(os.path.join(out, name)) as f:
        return json.load(f)["benchmarks"]

def us(run):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[run.get("time_unit", "ns")]
    return run["real_time"] * scale

cipher = runs("send.json")[0]["bare_us_per_device"]
frame = us(runs("noise.json")[0])
node = {r["name"]: us(r) for r in runs("binary.json")}
encode, decode = node["BM_NodeEncode/0"], node["BM_NodeDecode/0"]
cores = len(os.sched_getaffinity(0))
send_us = devices * cipher + encode + 2 * decode + 2 * frame
receive_us = cipher + decode + encode + 2 * frame
limit_send, limit_receive = cores * 1e6 / send_us, cores * 1e6 / receive_us
print(f"limit on {cores} cores: cipher {cipher:.1f} us/device x {devices}, frame {frame:.2f} us, "
      f"node {encode:.2f}/{decode:.2f} us: {limit_send:.0f} sends/s, {limit_receive:.0f} messages/s")
for r in runs("fleet.json"):
    if r.get("error_occurred"):
        print(f"{r['name']}: {r.get('error_message')}")
        continue
    if "sends_per_s" in r:
        print(f"{r['name']}: {r['sends_per_s']:.0f} sends/s = {r['sends_per_s'] / limit_send:.1%} of the limit, "
              f"p50 {r['p50_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, {r['cpu_ms_per_send']:.2f} ms CPU/send "
              f"(peer {r['peer_cpu_ms_per_send']:.2f}), load {r['load']:.1f}"
              + (f", paced to half of a peak of {r['peak_sends_per_s']:.0f} sends/s (p99 {r['peak_p99_ms']:.1f} ms)"
                 if "peak_sends_per_s" in r else ""))
    elif "messages_per_s" in r:
        print(f"{r['name']}: {r['messages_per_s']:.0f} messages/s = {r['messages_per_s'] / limit_receive:.1%} of the "
              f"limit, p50 {r['p50_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, {r['cpu_ms_per_message']:.2f} ms "
              f"CPU/message (peer {r['peer_cpu_ms_per_message']:.2f}), load {r['load']:.1f}")
PY

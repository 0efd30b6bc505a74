#!/usr/bin/env bash
# Times the executor's hash chain and benchmark against the same loops in Python (hashlib)
# and against `openssl speed`'s 64-byte SHA-256 rate, all in one run, and prints the ratios.
# Targets: the 500000-step chain at least 5x faster than Python; hashes_per_sec at least
# openssl's 64-byte rate.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
if [ ! -f "$build/build.ninja" ]; then
  (cd "$root" && cmake --preset bench >/dev/null)
fi
cmake --build "$build" --target executor_timings bench_executor -j2 >/dev/null

echo "== executor (500000-step chain, then the 3 s benchmark)"
ours=$("$build/bench/executor_timings")
echo "$ours"
value() { awk -v k="$1" '$1 == k { print $2 }' <<<"$ours"; }

echo "== python hashlib (same loops)"
py=$(python3 - <<'PY'
import hashlib, time
text = "benchmark_data"
start = time.perf_counter()
for i in range(500000):
    text = hashlib.sha256((text + str(i)).encode()).hexdigest()
print("chain_seconds %.6f" % (time.perf_counter() - start))
print("chain_final_hash", text)
text, count = "benchmark", 0
start = time.perf_counter()
end = time.perf_counter() + 3
while time.perf_counter() < end:
    text = hashlib.sha256(text.encode()).hexdigest()
    count += 1
print("benchmark_hashes_per_sec %.1f" % (count / (time.perf_counter() - start)))
PY
)
echo "$py"
pyvalue() { awk -v k="$1" '$1 == k { print $2 }' <<<"$py"; }

# -elapsed: divide by wall-clock time like the executor's rate does, so a busy machine slows
# both sides alike (openssl's default divisor is CPU time).
echo "== openssl speed -elapsed -evp sha256 (64-byte blocks)"
ssl_k=$(openssl speed -elapsed -seconds 3 -bytes 64 -evp sha256 2>/dev/null | awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 }')
ssl_rate=$(awk -v k="$ssl_k" 'BEGIN { printf "%.1f", k * 1000 / 64 }')
echo "openssl_hashes_per_sec $ssl_rate"

if [ "$(value chain_final_hash)" != "$(pyvalue chain_final_hash)" ]; then
  echo "chain results differ between the executor and Python" >&2
  exit 1
fi

echo "== ratios"
awk -v ours="$(value chain_seconds)" -v py="$(pyvalue chain_seconds)" 'BEGIN {
  r = py / ours; printf "chain: python/executor = %.1fx (target >= 5x) %s\n", r, (r >= 5 ? "met" : "MISSED") }'
awk -v ours="$(value benchmark_hashes_per_sec)" -v py="$(pyvalue benchmark_hashes_per_sec)" -v ssl="$ssl_rate" 'BEGIN {
  r = ours / ssl; printf "benchmark: executor/openssl = %.2fx (target >= 1x) %s\n", r, (r >= 1 ? "met" : "MISSED")
  printf "benchmark: executor/python = %.1fx\n", ours / py }'

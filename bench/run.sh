#!/usr/bin/env bash
# Builds the shell and its benchmarks, then prints every figure of bench/README.md:
#   bench/run.sh            all figures (about 8 minutes)
#   bench/run.sh --quick    fewer rounds, 10 s of idle time and 10,000 events, for a look
# Build folder: VELMO_BENCH_BUILD (default build-bench). VELMO_BENCH_BEFORE names another
# build of the shell to run in the same rounds (say, of the commit before a change). Raw results go to
# <build>/bench-results/ (Google Benchmark JSON and whole.json).
set -euo pipefail
self=$(readlink -f "$0")
cd "$(dirname "$self")/.."

build=${VELMO_BENCH_BUILD:-build-bench}
runs=5
idle=60
events=100000
if [ "${1:-}" = "--quick" ]; then
  runs=2
  idle=10
  events=10000
elif [ $# -gt 0 ]; then
  sed -n '2,6p' "$self"
  exit 2
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmo-sentrix bare_webview velmo_load_mark \
  bench_acl bench_invoke bench_signin bench_startup bench_update bench_url
out=$build/bench-results
mkdir -p "$out"

echo "== in-process (Google Benchmark)"
for program in "$build"/bench/bench_*; do
  name=$(basename "$program")
  "$program" --benchmark_out="$out/$name.json" --benchmark_out_format=json
done

echo "== base64 -d on 1 MiB of Base64 text (median of 50 runs, process start included)"
python3 - <<'PY'
import base64, os, statistics, subprocess, tempfile, time
text = base64.b64encode(os.urandom(768 << 10))
with tempfile.NamedTemporaryFile() as f:
    f.write(text)
    f.flush()
    def median_ms(path):
        times = []
        for _ in range(50):
            with open(path, "rb") as data:
                began = time.perf_counter()
                subprocess.run(["base64", "-d"], stdin=data, stdout=subprocess.DEVNULL, check=True)
                times.append(time.perf_counter() - began)
        return statistics.median(times) * 1e3
    whole, empty = median_ms(f.name), median_ms("/dev/null")
print("base64 -d: %.2f ms for %d bytes = %.0f MB/s (%.2f ms of it is the process start; without it %.0f MB/s)"
      % (whole, len(text), len(text) / whole / 1e3, empty, len(text) / max(whole - empty, 1e-3) / 1e3))
PY

echo "== whole process (test bed, stand-in panel site)"
before=()
[ -n "${VELMO_BENCH_BEFORE:-}" ] && before=(--before "$VELMO_BENCH_BEFORE")
tests/testbed.sh python3 bench/whole.py --build "$build" --runs "$runs" --idle-seconds "$idle" \
  --events "$events" "${before[@]}" --out "$out/whole.json"

#!/usr/bin/env bash
# Runs every benchmark of a built tree and prints one table: the Google Benchmark
# micro-benchmarks, zelbench (line rate, unthrottled, latency, start-up, memory) and, when
# valgrind is installed, instruction counts per byte from callgrind.
#   bench/scripts/run.sh BUILD_DIR [zelbench options, e.g. --seconds 5]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [zelbench options]}
shift
here=$(cd "$(dirname "$0")" && pwd)
out="$build/bench-results.json"

micro="$build/bench-micro.json"
rm -f "$micro"
if [ -x "$build/bench/micro/zelmicro" ]; then
  echo "== micro-benchmarks (Google Benchmark)" >&2
  "$build/bench/micro/zelmicro" --benchmark_min_time=0.2 \
    --benchmark_out="$micro" --benchmark_out_format=json >&2
else
  echo "== micro-benchmarks skipped: zelmicro not built (Google Benchmark missing)" >&2
fi

echo "== end-to-end (zelbench $*)" >&2
e2e="$build/bench-e2e.json"
status=0
"$build/bench/e2e/zelbench" --json "$e2e" "$@" || status=$?

cg_args=()
if command -v valgrind >/dev/null 2>&1; then
  echo "== instructions per byte (callgrind, 1 port unthrottled, short run)" >&2
  cgdir="$build/callgrind"
  rm -rf "$cgdir"
  mkdir -p "$cgdir"
  # The counters are zeroed when the measured window opens and dumped when it closes
  # (client requests in zelbench), so boot and shutdown are left out.
  if valgrind --tool=callgrind --callgrind-out-file="$cgdir/callgrind.out" \
      "$build/bench/e2e/zelbench" --only unthrottled1 --unthrottled-seconds 2 \
      --callgrind --no-priority --json "$cgdir/run.json" >"$cgdir/valgrind.log" 2>&1; then
    cg_args=(--callgrind "$cgdir/callgrind.out.1" --callgrind-run "$cgdir/run.json")
  else
    echo "callgrind run failed; see $cgdir/valgrind.log" >&2
    cg_args=(--callgrind-note "callgrind run failed (see $cgdir/valgrind.log)")
  fi
else
  cg_args=(--callgrind-note "valgrind not installed: instructions per byte not measured")
fi

python3 "$here/report.py" --e2e "$e2e" --micro "$micro" "${cg_args[@]}" --out "$out"
exit $status

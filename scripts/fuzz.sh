#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#
#   bash scripts/fuzz.sh [TARGET...] [--seconds N] [--jobs J] [--build-dir DIR]
#
# Without targets every target runs; J targets run at a time and the build
# uses J jobs. Each target starts from its seeds in fuzz/corpus/<target>/ and
# grows a working corpus in DIR/work/<target>/ (DIR defaults to build/fuzz;
# give each concurrent run its own). An input that crashes is minimised and
# kept as a reproducer in fuzz/corpus/<target>/ (file name crash-...), which
# the test build replays. The executions of each run are appended to
# DIR/stats.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=2
build=build/fuzz
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

bash scripts/install-deps.sh
if ! command -v clang-14 >/dev/null || ! command -v clang++-14 >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZELVO_FUZZ=ON -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(grep -v '^$' "$build/fuzz_targets.txt")
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/work" "$build/logs"
status=0

run_one() {
  local t="$1" bin="$build/bin/fuzz_$1" work="$build/work/$1" seeds="fuzz/corpus/$1"
  local log="$build/logs/$1.log" artifacts="$build/artifacts/$1/"
  mkdir -p "$work" "$seeds" "$artifacts"
  rm -f "$artifacts"/*
  set +e
  "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1
  local rc=$?
  set -e
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  echo "$(date -u +%F) $t seconds=$seconds executions=${execs:-?} exit=$rc" | tee -a "$build/stats.txt"
  local found=0
  for a in "$artifacts"*; do
    [ -f "$a" ] || continue
    # A slow unit is no fault (a loaded machine makes them); hangs past
    # -timeout come as timeout-... artifacts.
    case "$(basename "$a")" in slow-unit-*) echo "  $t: $(basename "$a") was slow (see $log)"; continue ;; esac
    found=1
    local name min
    name=$(basename "$a")
    min="$artifacts/min-$name"
    "$bin" -minimize_crash=1 -max_total_time=60 -exact_artifact_path="$min" "$a" >/dev/null 2>&1 || true
    [ -s "$min" ] || min="$a"
    cp "$min" "$seeds/$name"
    echo "  $t: $name kept as $seeds/$name (see $log)"
  done
  [ $found -eq 0 ] && [ $rc -eq 0 ]
}

pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!); names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || { echo "FAULT: ${names[0]}"; status=1; }
    pids=("${pids[@]:1}"); names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "FAULT: ${names[$i]}"; status=1; }
done
exit $status

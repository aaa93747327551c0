#!/usr/bin/env bash
# Builds the benchmarks in a release build and runs them (all, or the ones named).
# Each benchmark compares our code with the best alternative on the same data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=ON
cmake --build build/bench
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for b in build/bench/bin/bench_*; do names+=("$(basename "$b")"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  "build/bench/bin/$n"
done

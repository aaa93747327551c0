#!/usr/bin/env bash
# Installs what is missing, builds the four programs (release build) and runs
# the host engine. Extra arguments go to zelvohost.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF
cmake --build build/release
for p in zelvohostd zelvohostgui cfgpanel; do
  "build/release/bin/$p" --version
done
exec build/release/bin/zelvohost "${@:---version}"

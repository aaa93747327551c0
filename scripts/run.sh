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

# The engine runs on the current X display, or on a private Xvfb display when
# there is none (a headless machine), until Ctrl-C or SIGTERM.
xvfb_pid=""
display_number="${DISPLAY:-}"
display_number="${display_number#*:}"
display_number="${display_number%%.*}"
if [ -z "$display_number" ] || [ ! -S "/tmp/.X11-unix/X$display_number" ]; then
  exec 9< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 2>/dev/null)
  xvfb_pid=$!
  read -r number <&9
  export DISPLAY=":$number"
  echo "run.sh: started Xvfb on display $DISPLAY"
fi
root="${ZELVO_ROOT:-}"
if [ "$(id -u)" -eq 0 ]; then
  log="$root/var/log/zelvo/zelvo_host.log"
else
  log="$root$HOME/.local/state/zelvo/zelvo_host.log"
fi
# The engine takes its display from KY_DISPLAY (else from host.xml, else :0.0).
export KY_DISPLAY="$DISPLAY"
echo "run.sh: zelvohost on display $DISPLAY; it listens for guests on the tcp profiles of host.xml (6502 by default)"
echo "run.sh: log $log, lock $root/run/zelvo/zelvohost.lock"
build/release/bin/zelvohost "$@" &
engine=$!
stop() { kill -TERM "$engine" 2>/dev/null || true; }
trap stop INT TERM
status=0
wait "$engine" || status=$?
# A trapped signal interrupts the first wait; wait for the engine's own end.
if kill -0 "$engine" 2>/dev/null; then wait "$engine" || status=$?; fi
if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
exit "$status"

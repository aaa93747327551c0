#!/usr/bin/env bash
# Logs in to a running engine the way a guest does, with the test guest of the
# test build (tests/guest/zelvo_test_guest.cpp): it calls the engine over TCP,
# switches to the encrypted stream form, sends its init record and then one
# login, and prints what the engine answered.
#
#   bash scripts/try-guest.sh password [--port N] [--host NAME]
#       login with the host password (the password is asked for)
#   bash scripts/try-guest.sh account USER [--port N] [--host NAME]
#       login with a local system account (its password is asked for)
#
# The password is read from the terminal (or the first line of standard
# input); it travels only to the guest, never on its command line.
# Exit code 0: admitted; 1: refused; 2: no session (engine not reachable,
# wrong host name, or the test guest could not be built).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '7,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
mode="${1:-}"
[ "$mode" = password ] || [ "$mode" = account ] || usage
shift
user=""
if [ "$mode" = account ]; then
  user="${1:-}"
  [ -n "$user" ] || usage
  shift
fi
port=6502
host="$(hostname | cut -c1-31)"
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --host) host="$2"; shift 2 ;;
    *) usage ;;
  esac
done

guest=build/test/bin/zelvo_test_guest
if [ ! -x "$guest" ]; then
  echo "try-guest: building the test guest ($guest)" >&2
  bash scripts/install-deps.sh
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVO_SANITIZE=ON \
    -DZELVO_BUILD_TESTS=ON -DZELVO_BUILD_BENCH=ON >/dev/null
  cmake --build build/test --target zelvo_test_guest >/dev/null || exit 2
fi

if [ -t 0 ]; then
  read -r -s -p "Password${user:+ of $user}: " secret
  echo >&2
else
  IFS= read -r secret || secret=""
fi
case "$secret" in
  *[[:space:]]*) echo "try-guest: the test guest sends no password with white space" >&2; exit 2 ;;
  "") secret="-" ;;  # the guest's word for an empty text
esac

# The guest keeps its own files (keys, logs) in a root of its own, apart
# from the engine's.
root="$(mktemp -d)"
mkdir -p "$root/dev"
ln -s /dev/random "$root/dev/random"
ln -s /dev/urandom "$root/dev/urandom"
coproc GUEST { ZELVO_ROOT="$root" ASAN_OPTIONS=detect_leaks=0 exec "$guest" --call "$port" --host "$host" 2>/dev/null; }
guest_pid=$GUEST_PID
in=${GUEST[0]} out=${GUEST[1]}
finish() {
  printf 'QUIT\n' >&"$out" 2>/dev/null || true
  sleep 1
  kill "$guest_pid" 2>/dev/null || true
  wait "$guest_pid" 2>/dev/null || true
  rm -rf "$root"
  exit "$1"
}
say() { printf '%s\n' "$1" >&"$out"; }
# Waits up to 40 s for a line of the guest's that starts with $1; the line is
# in $line.
next() {
  while IFS= read -r -t 40 line <&"$in"; do
    case "$line" in
      "$1"*) return 0 ;;
      FAILED*|OPENERR*|STREAMERR*|CLOSED*)
        echo "try-guest: no session: $line (is the engine listening on port $port as \"$host\"?)"
        finish 2 ;;
    esac
  done
  echo "try-guest: no answer while waiting for $1"
  finish 2
}

next READY
say CALL
next OPEN
say "DISPATCH 6"
next "RECV 01"
next STREAM
say "RCINIT 2 2100000 800 0x48 20002"
next "RECV "
echo "try-guest: session open, the engine asks for the login (init record ${line:5:2})"
if [ "$mode" = password ]; then
  say "PASSWORD $secret"
  next "RECV 0a"
  if [ "${line:7:2}" = 00 ]; then
    echo "try-guest: admitted with the host password"
    finish 0
  fi
else
  say "ONESTEP $user - $secret"
  next "RECV 12"
  if [ "${line:7:2}" = 00 ]; then
    echo "try-guest: admitted as $user"
    finish 0
  fi
fi
echo "try-guest: refused (answer ${line#RECV }); the engine's log says why"
finish 1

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
# input); it travels only to the guest, never on its command line. Where the
# host asks its local user to confirm access, the script waits for the answer.
# Exit code 0: admitted (and allowed by the local user where asked); 1:
# refused (wrong password, a login of a kind the host does not take, or the
# local user said no); 2: no session (engine not reachable, wrong host name,
# or the test guest could not be built). ZELVO_TEST_GUEST names the test guest
# of another build.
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

guest="${ZELVO_TEST_GUEST:-build/test/bin/zelvo_test_guest}"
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
# Reads the guest's lines until one starts with one of the words given, up
# to $patience seconds ("" waits as long as the guest runs); the line is in
# $line. A session that ends first goes to closed().
patience=120
next() {
  local limit=(-t "$patience")
  [ -n "$patience" ] || limit=()
  while IFS= read -r "${limit[@]}" line <&"$in"; do
    for word in "$@"; do
      case "$line" in "$word"*) return 0 ;; esac
    done
    case "$line" in
      FAILED*|OPENERR*|STREAMERR*|CLOSED*) closed ;;
    esac
  done
  echo "try-guest: no answer while waiting for $*"
  finish 2
}
# Before the login the session never opened; after it, the engine closed
# the session instead of answering: it takes no login of this kind (its log
# says "Command ... not allowed in access mode ...").
closed() {
  if [ -z "$login" ]; then
    echo "try-guest: no session: $line (is the engine listening on port $port as \"$host\"?)"
    finish 2
  fi
  if [ -n "$admitted" ]; then
    echo "try-guest: the session ended before the local user answered ($line)"
    finish 1
  fi
  if [ "$mode" = password ]; then
    other="a system account: bash scripts/try-guest.sh account USER"
  else
    other="the host password: bash scripts/try-guest.sh password"
  fi
  echo "try-guest: refused: the host does not take $login (it closed the session at the login; the engine's log names its access mode); try $other"
  finish 1
}
# The login was accepted: the guest is in, or the local user is asked to
# confirm access first.
admitted() {
  admitted=$1
  next ADMITTED ASKED
  if [ "$line" = ADMITTED ]; then
    echo "try-guest: admitted $admitted"
    finish 0
  fi
  echo "try-guest: login accepted; the local user is asked to confirm access, waiting for the answer"
  patience=""
  next ALLOWED DENIED
  if [ "$line" = ALLOWED ]; then
    echo "try-guest: admitted $admitted: the local user allowed access"
    finish 0
  fi
  echo "try-guest: refused: the local user denied access (or nobody answered; the engine's log says which)"
  finish 1
}

login="" admitted=""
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
  login="logins with the host password"
  say "PASSWORD $secret"
  next "RECV 0a"
  [ "${line:7:2}" != 00 ] || admitted "with the host password"
else
  login="system-account logins"
  say "ONESTEP $user - $secret"
  next "RECV 12"
  [ "${line:7:2}" != 00 ] || admitted "as $user"
fi
echo "try-guest: refused (answer ${line#RECV }); the engine's log says why"
finish 1

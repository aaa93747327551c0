#!/usr/bin/env bash
# Removes the trace rings that test installations left behind. Every test
# runs below an installation root of its own, and the transport keeps its
# trace ring in a System V shared-memory segment whose key is derived from
# that root; a test process that is killed never removes its segment, and
# each one holds 20 MB of memory until the machine restarts. Only segments
# of the current user that no process has attached, of the trace ring's
# default size, and not under the fixed key of an installation without a
# relocated root (0x000135ec) are removed.
set -u
ipcs -m 2>/dev/null | awk -v me="$(id -un)" 'NR>3 && $3==me && $5==20000000 && $6==0 && $1!="0x000135ec" {print $2}' |
  while read -r id; do ipcrm -m "$id" 2>/dev/null || true; done
exit 0

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs into a temporary prefix and runs one host that uses both libraries
# on a simulated terminal network (COM3) and a simulated clock (COM1) at once:
# the C host built as C and as C++, each linked -lhorvex -lquorvan and
# -lquorvan -lhorvex, and the Python host through ctypes. Also checks that the
# two headers without a NO_PLAIN_NAMES macro stop with the headers' own
# message rather than a clash of prototypes.
set -euo pipefail
build="$1"; here="$2"; version="$3"
tmp="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
lib="$(ls -d "$tmp/prefix"/lib*/ | head -1)"
inc="$tmp/prefix/include"
cd "$tmp"

# The simulators print the pseudo-terminal they serve on their first line.
# Run in this shell, not in a command substitution, so that the pid it
# records is the one the clean-up kills. Sets pts to the device served.
start_sim() {
  local out="$1"; shift
  "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q ' on /dev/' "$out" && break; sleep 0.1; done
  pts="$(sed -n 's/.* on \(\/dev\/[^ ]*\).*$/\1/p' "$out" | head -1)"
}
start_sim network.out "$tmp/prefix/bin/quorvan" sim --terminals 2 --first-address 21 --request-rate 0.5; network="$pts"
start_sim clock.out "$tmp/prefix/bin/horvex" sim --address 1 --number 123456; clock="$pts"
[ -n "$network" ] && [ -n "$clock" ] || { echo "a simulator printed no line"; cat network.out clock.out; exit 1; }
"$tmp/prefix/bin/quorvan" config new --terminal 0:21:PROG.QEO --terminal 1:22:.QEO --port COM3 >/dev/null
export COM3_DEVICE="$network" COM1_DEVICE="$clock" LD_LIBRARY_PATH="$lib"

status=0
run() {
  local name="$1"; shift
  echo "== $name"
  if QUORVAN_SHM="/qv-both-$$-$name" "$@"; then :; else echo "== $name FAILED"; status=1; fi
  rm -f "/dev/shm/qv-both-$$-$name"
}
warn=(-Wall -Wextra -Werror)
cc "${warn[@]}" -I"$inc" -o c-horvex-first "$here/two_libraries.c" -L"$lib" -lhorvex -lquorvan
cc "${warn[@]}" -I"$inc" -o c-quorvan-first "$here/two_libraries.c" -L"$lib" -lquorvan -lhorvex
c++ "${warn[@]}" -x c++ -DKEEP_HORVEX_PLAIN_NAMES -I"$inc" -o cxx-horvex-first "$here/two_libraries.c" \
    -L"$lib" -lhorvex -lquorvan
c++ "${warn[@]}" -x c++ -DKEEP_HORVEX_PLAIN_NAMES -I"$inc" -o cxx-quorvan-first "$here/two_libraries.c" \
    -L"$lib" -lquorvan -lhorvex
run c-horvex-first ./c-horvex-first
run c-quorvan-first ./c-quorvan-first
run cxx-horvex-first ./cxx-horvex-first
run cxx-quorvan-first ./cxx-quorvan-first
run python python3 "$here/two_libraries.py" "$lib/libquorvan.so" "$lib/libhorvex.so" "$version"

printf '#include <quorvan.h>\n#include <horvex.h>\nint main(void) { return 0; }\n' >clash.c
if cc -I"$inc" -c clash.c -o clash.o 2>clash.err; then
  echo "both headers with their plain names compiled"; status=1
elif ! grep -q 'define QUORVAN_NO_PLAIN_NAMES or HORVEX_NO_PLAIN_NAMES' clash.err; then
  echo "both headers with their plain names failed without the headers' message:"; cat clash.err; status=1
fi
exit $status

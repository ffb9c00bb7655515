#!/usr/bin/env bash
# A network whose terminals all fall dead part-way through a short soak must
# fail it, and for that reason: terminals unserved past the floor and no
# exchange at all in the windows after the stall. The host's frame writer is
# left out so that nothing else can make the run fail on liveness.
set -uo pipefail
soak="$1"
out="$("$soak" --seconds 24 --stall-at 6 --no-host-frames --seed 7 2>&1)"
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 1 ] || { echo "exit code $rc, not 1"; exit 1; }
for want in "stalled at 6 s" "s without being served (floor 10 s)" \
            "window 2 had 0 exchanges against" "window 3 had 0 exchanges against"; do
  grep -qF "$want" <<<"$out" || { echo "missing: $want"; exit 1; }
done
# Before the stall the network served: the first window counted exchanges.
grep -qE "exchanges [1-9][0-9]* \(per 8 s: [1-9][0-9]*/0/0\)" <<<"$out" || { echo "no exchanges before the stall"; exit 1; }

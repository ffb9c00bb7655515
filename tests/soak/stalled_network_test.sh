#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A network whose terminals all fall dead part-way through a short soak must
# fail it, and for that reason: every terminal that answered goes unserved
# past the floor. The host's frame writer is left out so that nothing else
# can make the run fail on liveness.
set -uo pipefail
soak="$1"
out="$("$soak" --seconds 30 --stall-at 8 --no-host-frames --seed 7 2>&1)"
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 1 ] || { echo "exit code $rc, not 1"; exit 1; }
grep -qF "stalled at 8 s" <<<"$out" || { echo "no stall"; exit 1; }
# Slots 0 to 2 never answer; every other terminal was served before the stall
# and not after it.
for slot in $(seq 3 31); do
  grep -qE "slot $slot went (2[0-9]|1[0-9])\.[0-9] s without being served \(floor 10 s\)" <<<"$out" \
    || { echo "slot $slot not found unserved"; exit 1; }
done
grep -qE "exchanges [1-9][0-9]* \(per 30 s: [1-9][0-9]*; line bytes [1-9][0-9]*\), all served by" <<<"$out" \
  || { echo "no exchanges before the stall"; exit 1; }

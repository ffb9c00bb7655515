#!/usr/bin/env bash
# `horvex` as a technician types it, on the simulated clock: exit codes,
# standard output and standard error of each case.
set -uo pipefail
h="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
sims=()
cleanup() { for p in "${sims[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$dir" "/dev/shm/hx-cli-$$"; }
trap cleanup EXIT
cd "$dir"
export QUORVAN_SHM="/hx-cli-$$"
prog="$h"
source "$here/cli_expect.sh"

# Help and version on standard output; every refusal with its reason, exit 2.
expect 0 '^usage: horvex' '' -- --help
expect 0 'COMn_DEVICE' '' -- -h
expect 0 '^horvex [0-9]+\.[0-9]+' '' -- --version
expect 2 '' 'no command given' --
expect 2 '' "unknown command 'frob'" -- frob
expect 2 '' "unknown option '--nope'" -- number --nope
expect 2 '' "option '--address' needs a value" -- number --address
expect 2 '' "--port takes COM1..COM4, not '/dev/ttyS0'.*COMn_DEVICE.*COM1_DEVICE=/dev/ttyS0" -- number --port /dev/ttyS0
expect 2 '' "--port takes COM1..COM4, not 'COM5'" -- number --port=COM5
expect 2 '' '--address: 70000 is out of range 0..65535' -- number --address 70000
expect 2 '' "--address: '12ab' is not a number" -- number --address=12ab
expect 2 '' 'command code: 266 is out of range 0..255' -- command 266
expect 2 '' "needs its argument: the command code" -- command
expect 2 '' "unexpected argument 'extra'" -- number extra
expect 2 '' "--command 10 reads the clock's number.*horvex number" -- punches --command 10
expect 2 '' '--command 31: the clock does not answer' -- punches --command 31
expect 2 '' '--command 145: the clock does not answer' -- punches --command=145
expect 2 '' '--command: 288 is out of range 0..255' -- punches --command 288
expect 2 '' "--format takes text or csv, not 'xml'" -- punches --format xml
expect 2 '' "--after belongs to 'table', not to 'number'" -- number --after 160

# The driver ends the process over a missing stalvo.cfg: the tool says so first.
expect 1 '' 'no stalvo.cfg in the current folder.*' -- number
grep -q "quorvan config new" err.txt || bad "the missing configuration's advice is gone: $(cat err.txt)"
# A table that is a folder is refused in words, not by an abort.
expect 1 '' 'the table /tmp is not a regular file' -- table /tmp

# A configuration for a network on another port, which stays absent.
"$(dirname "$h")/quorvan" config new --terminal 0:2:PROG.QEO --port COM4 || bad "config new failed"
export COM4_DEVICE="$dir/no-network"

start_sim() {  # ADDRESS NUMBER PUNCHES: sets pts
  "$h" sim --address "$1" --number "$2" --punches "$3" >"sim$1.out" 2>&1 &
  sims+=($!)
  pts=""
  for _ in $(seq 50); do pts="$(sed -n 's/.* on \(\/dev\/[^ ]*\) .*/\1/p' "sim$1.out")"; [ -n "$pts" ] && break; sleep 0.1; done
  [ -n "$pts" ] || { echo "the simulated clock printed no line"; cat "sim$1.out"; exit 1; }
}

start_sim 5 011 3
export COM1_DEVICE="$pts"
# 011 is eleven, and 0x05 is five.
expect 0 '^000011$' '' -- number --address 0x05
expect 0 '^done \[result code 0\]$' '' -- command 0x14 -a 5
# HORVEX_TRACE: each frame a line, in both directions; `quorvan trace` says it in words.
HORVEX_TRACE="$dir/clock.trace" expect 0 '^000011$' '' -- number -a 5
HORVEX_TRACE="$dir/clock.trace" expect 1 '' 'no reply' -- number -a 6
sed 's/^[0-9]* //' clock.trace >trace.txt
printf '%s\n' \
  'TX 10 02 00 05 00 01 0A 00 02 00 00 10 03 C8 | to 5 from 1 cmd 10 len 2 checksum ok' \
  'RX 10 02 00 01 00 05 0A 00 06 00 00 00 00 01 01 10 03 C2 | to 1 from 5 cmd 10 len 6 checksum ok | accepted' \
  'TX 10 02 00 06 00 01 0A 00 02 00 00 10 03 C7 | to 6 from 1 cmd 10 len 2 checksum ok' >want-trace.txt
diff want-trace.txt trace.txt || bad "the clock's trace differs"
prog="$(dirname "$h")/quorvan" expect 0 'host -> address 5: asks for the clock.s number, 2 data bytes' '' -- trace clock.trace
grep -q 'address 5 -> host: the clock.s number, 6 data bytes' out.txt || bad "the reply is not in words: $(cat out.txt)"
expect 1 '' 'no reply from the clock within 2 s \(clock address 6\) \[result code 5\]' -- number --address=6
printf 'marker,date,time,code,number\n+,2026-03-01,08:00,00,0001\n+,2026-03-01,08:07,00,0038\n+,2026-03-01,08:14,00,0075\n' >want.csv
expect 0 'marker' '' -- punches -a 5 --format=csv
cmp -s out.txt want.csv || bad "CSV records: $(cat out.txt)"
expect 0 '' '^no new records$' -- punches -a 5 --format csv
expect 0 '' '^no new records$' -- punches -a 5

start_sim 7 1 3
export COM1_DEVICE="$pts"
printf '+000103202608000001,\n+000103202608070038,\n+000103202608140075,\n' >want.txt
expect 0 '^\+' '' -- punches --address 7
cmp -s out.txt want.txt || bad "text records: $(cat out.txt)"

printf 'ABCDEF' >table.bin
expect 0 '^done \[result code 0\]$' 'sending the table \(6 bytes' -- table table.bin --address 7
expect 1 '' '^horvex: command 20: no reply from the clock.*clock address 9' -- table table.bin --address 9 --after 20

export COM1_DEVICE="$dir/nothing-here"
expect 1 '' "cannot open COM1 -> $dir/nothing-here: No such file or directory \(name the device behind the port with COM1_DEVICE" -- number -a 7

[ "$fail" = 0 ] && echo "horvex tool ok"
exit "$fail"

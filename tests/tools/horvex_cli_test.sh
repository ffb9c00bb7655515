#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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
grep -q 'downloading takes the records' out.txt || bad "--help does not say that downloading takes the records"
expect 0 '^horvex [0-9]+\.[0-9]+' '' -- --version
expect 2 '' 'no command given' --
expect 2 '' "unknown command 'frob'" -- frob
expect 2 '' "unknown option '--nope'" -- number --nope
expect 2 '' "option '--address' needs a value" -- number --address
expect 2 '' "--port takes a port name, COM1, COM2, COM3 or COM4, not '/dev/ttyS0'; name the device behind the port with --device /dev/ttyS0 or COMn_DEVICE, e.g. COM1_DEVICE=/dev/ttyS0" -- number --port /dev/ttyS0
expect 2 '' "--port takes a port name, COM1, COM2, COM3 or COM4, not 'COM5'" -- number --port=COM5
# A name that is no device is not offered as one.
expect 2 '' "--port takes a port name, COM1, COM2, COM3 or COM4, not 'com1'" -- number --port com1
! grep -q 'DEVICE=com1' err.txt || bad "--port com1 suggests com1 as a device: $(cat err.txt)"
expect 2 '' "--device names the line of a clock; 'demo' makes its own" -- demo --device /dev/ttyUSB0
expect 2 '' "sim --device takes a serial device path, not 'socket://127.0.0.1:9'" -- sim --device socket://127.0.0.1:9
expect 1 '' 'cannot open /nonexistent/ttyUSB9: No such file or directory' -- sim --device /nonexistent/ttyUSB9
expect 2 '' "--output belongs to 'punches', not to 'number'" -- number --output x.txt
expect 2 '' "--device needs a device" -- number --device=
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
# A journal that cannot be written stops the download before a record is taken.
ln -s /etc/passwd planted.txt
expect 1 '' '^horvex: cannot write the punch records to planted.txt: .*; nothing was taken from the clock$' -- punches --output planted.txt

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
expect 1 '' "^horvex: COM1 -> $pts: no reply from the clock within 2 s \(clock address 6\) \[result code 5\]" -- number --address=6
# Downloading takes the records from the clock: they go to a journal file
# named for the clock and the time first, and the program says which.
printf 'marker,date,time,code,number\n+,2026-03-01,08:00,00,0001\n+,2026-03-01,08:07,00,0038\n+,2026-03-01,08:14,00,0075\n' >want.csv
expect 0 'marker' '^horvex: the punch records go to punches-clock5-[0-9]{8}-[0-9]{6}\.txt first$' -- punches -a 5 --format=csv
cmp -s out.txt want.csv || bad "CSV records: $(cat out.txt)"
journal="$(sed -n 's/^horvex: the punch records go to \(.*\) first$/\1/p' err.txt)"
cmp -s "$journal" want.csv || bad "the journal holds other records: $(cat "$journal")"
grep -q "^horvex: 3 records kept in $journal\$" err.txt || bad "the kept records are not counted: $(cat err.txt)"
expect 0 '' '^no new records$' -- punches -a 5 --format csv
expect 0 '' '^no new records$' -- punches -a 5
grep -q "go to" err.txt && bad "a download without records names a journal it does not write: $(cat err.txt)"
[ "$(ls punches-clock5-*)" = "$journal" ] || bad "a download without records left a journal: $(ls punches-clock5-*)"
# `?echo` on a line that does not echo: the line is named, not the clock; a
# loopback test cannot run through it.
# (Address 6 has no clock: what the line gives back is then only what the
# adapter would have echoed, which this line does not.)
COM1_DEVICE="$pts?echo" expect 1 '' 'no reply from the clock.*; the line did not give back what was sent \(nothing came back\): it does not echo, so remove \?echo from the device$' -- number -a 6
grep -q "check the clock's address" err.txt && bad "?echo on a line that does not echo blames the clock: $(cat err.txt)"
COM1_DEVICE="$pts?echo" expect 1 'selftest cannot test through \?echo' '' -- selftest
# A device option the port refuses is said once, not at each open.
expect 1 '' "^horvex: cannot open COM1 -> $pts\?frob: serial: $pts: option 'frob' is not known" -- number -a 5 --device "$pts?frob"
[ "$(grep -c "option 'frob'" err.txt)" = 1 ] || bad "a refused device option is said more than once: $(cat err.txt)"
# --device is COM1_DEVICE for one run.
COM1_DEVICE="$dir/nothing-here" expect 0 '^000011$' '' -- number -a 5 --device "$pts"

# A closed standard output loses nothing: exit 1, every record in the journal.
start_sim 8 1 40
python3 -c 'import os, subprocess, sys
r, w = os.pipe(); os.close(r)
sys.exit(subprocess.call(sys.argv[1:], stdout=w, stderr=open("err.txt", "w")))' "$h" punches -a 8 --device "$pts"
rc=$?
[ "$rc" = 1 ] || bad "punches into a closed pipe: exit $rc, wanted 1"
grep -q '^horvex: standard output failed (Broken pipe): the 40 records are in punches-clock8-.*\.txt$' err.txt \
  || bad "punches into a closed pipe: $(cat err.txt)"
[ "$(cat punches-clock8-*.txt | wc -l)" = 40 ] || bad "the journal lacks records: $(cat punches-clock8-*.txt)"
start_sim 9 1 40
"$h" punches -a 9 --device "$pts" 2>err.txt | head -n 5 >out.txt
[ "$(wc -l <out.txt)" = 5 ] || bad "punches | head -n 5 printed $(wc -l <out.txt) lines"
[ "$(cat punches-clock9-*.txt | wc -l)" = 40 ] || bad "punches | head: the journal lacks records: $(cat err.txt)"

# A full disk loses no record: the room for a page is taken before the page
# is asked for, so the download stops with the rest still on the clock, and
# a journal that fails all the same leaves its records on standard error.
# The reference is the same clock's list downloaded onto a roomy disk.
start_sim 10 1 2000
COM1_DEVICE="$pts" "$h" punches -a 10 -o all.txt >/dev/null 2>&1 || bad "the reference download failed"
[ "$(wc -l <all.txt)" = 2000 ] || bad "the reference download holds $(wc -l <all.txt) records"
if unshare -m true 2>/dev/null; then
  mkdir -p small
  start_sim 10 1 2000
  # A disk with no room at all, then one with room for part of the list,
  # then room for the rest: each run in a namespace of its own, on one tmpfs
  # kept mounted outside them all through a folder of this test.
  unshare -m bash -c '
    set -u; h="$1"; pts="$2"
    mount -t tmpfs -o size=64k tmpfs small || exit 99
    head -c 65536 /dev/zero >small/filler 2>/dev/null
    COM1_DEVICE="$pts" "$h" punches -a 10 -o small/j.txt >out-full.txt 2>err-full.txt; echo $? >rc-full.txt
    rm small/filler; head -c 40000 /dev/zero >small/filler
    COM1_DEVICE="$pts" "$h" punches -a 10 -o small/j.txt >out-part.txt 2>err-part.txt; echo $? >rc-part.txt
    cp small/j.txt j-part.txt
    rm small/filler
    COM1_DEVICE="$pts" "$h" punches -a 10 -o small/j.txt >out-rest.txt 2>err-rest.txt; echo $? >rc-rest.txt
    cp small/j.txt j-all.txt' - "$h" "$pts"
  [ "$(cat rc-full.txt)" = 1 ] || bad "punches on a full disk: exit $(cat rc-full.txt)"
  grep -q '^horvex: no room for the punch records in small/j.txt: No space left on device; nothing was taken from the clock$' \
    err-full.txt || bad "punches on a full disk: $(cat err-full.txt)"
  [ ! -s out-full.txt ] || bad "punches on a full disk printed records"
  [ "$(cat rc-part.txt)" = 1 ] || bad "punches on a filling disk: exit $(cat rc-part.txt)"
  kept="$(wc -l <j-part.txt)"
  grep -q "^horvex: $kept records kept in small/j.txt; then no room for more (No space left on device): the download stopped before the next page, so the rest stay on the clock" \
    err-part.txt || bad "punches on a filling disk: $(cat err-part.txt)"
  [ "$kept" -gt 0 ] && [ "$kept" -lt 2000 ] || bad "punches on a filling disk kept $kept records"
  cmp -s out-part.txt j-part.txt || bad "punches on a filling disk printed other records than it kept"
  [ "$(cat rc-rest.txt)" = 0 ] || bad "punches after making room: exit $(cat rc-rest.txt): $(cat err-rest.txt)"
  cmp -s j-all.txt all.txt || bad "the full disk lost records: $(diff all.txt j-all.txt | head -5)"
else
  echo "skipped: the full-disk case needs a mount namespace (unshare -m, as root) to mount a small tmpfs"
fi
# The journal fails although its room was taken (here: a file size limit,
# which a reservation beyond the end does not meet): the records it could not
# take are on standard error, the journal holds whole records only.
start_sim 10 1 600
bash -c 'trap "" XFSZ; ulimit -f 8; exec "$@"' - env COM1_DEVICE="$pts" "$h" punches -a 10 -o limited.txt 2>err.txt | cat >out.txt
grep -q '^horvex: cannot write the punch records to limited.txt: File too large; the download stopped there. The last [0-9]* records taken from the clock are not in limited.txt: they follow here on standard error, and are on standard output$' \
  err.txt || bad "a journal past its size limit: $(head -3 err.txt)"
grep '^+' err.txt | cat limited.txt - | cmp -s - <(head -n 600 all.txt | head -n "$(wc -l <out.txt)") \
  || bad "the journal and standard error do not hold every record taken"
[ "$(wc -l <out.txt)" -gt "$(wc -l <limited.txt)" ] || bad "no record went past the journal: $(wc -l <limited.txt)"
[ -z "$(tail -c 1 limited.txt)" ] || bad "the journal ends inside a record"

start_sim 7 1 3
export COM1_DEVICE="$pts"
printf '+000103202608000001,\n+000103202608070038,\n+000103202608140075,\n' >want.txt
# --output adds to the file it names.
echo '+000103202607000001,' >journal.txt
expect 0 '^\+' '^horvex: the punch records go to journal.txt first$' -- punches --address 7 -o journal.txt
cmp -s out.txt want.txt || bad "text records: $(cat out.txt)"
{ echo '+000103202607000001,'; cat want.txt; } | cmp -s - journal.txt || bad "--output: $(cat journal.txt)"

# A packed table is hexadecimal text, two characters a byte: anything else is
# refused before the port is opened, naming the first offender, unless --as-is.
printf '0A1B\n' >newline.hex
expect 1 '' "^horvex: the table newline.hex is sent packed after command 160, two hexadecimal characters a byte, but the byte 0x0A at offset 4 is no hexadecimal digit; nothing was sent \(--as-is sends it as the library packs it\)$" -- table newline.hex --address 7 --after 160
printf '0A1G' >letter.hex
expect 1 '' "the character 'G' \(0x47\) at offset 3 is no hexadecimal digit" -- table letter.hex --address 7 --after 206
printf '0A1' >odd.hex
expect 1 '' "but it holds an odd number of characters \(3\)" -- table odd.hex --address 7 --after 189
expect 0 '^done \[result code 0\]$' 'sending the table \(3 bytes' -- table odd.hex --address 7 --after 189 --as-is
expect 2 '' "--as-is belongs to 'table', not to 'number'" -- number --as-is
printf 'ABCDEF' >table.bin
expect 0 '^done \[result code 0\]$' 'sending the table \(6 bytes' -- table table.bin --address 7
expect 1 '' "^horvex: command 20: COM1 -> $pts: no reply from the clock.*clock address 9" -- table table.bin --address 9 --after 20
head -c 4090 /dev/zero >big.bin
expect 1 "^COM1 -> $pts: the table does not fit one frame \(a frame carries at most 4079 bytes of a table, each byte 0x10 counting twice; a packed table at most 8158 characters\)" 'sending' -- table big.bin --address 7
# Without a plug the data do not come back, and only that is blamed.
expect 1 "^COM1 -> $pts: a byte did not come back" '' -- selftest
grep -q 'CTS does not follow' out.txt && bad "a pseudo-terminal's modem lines are blamed: $(cat out.txt)"

# A loopback plug on a pseudo-terminal and behind a remote line: the modem
# lines cannot be tested there, and the rest passes.
start_echo() {  # pty|tcp: sets pts
  python3 "$here/echo_far_end.py" "$1" >"echo-$1.out" 2>&1 &
  sims+=($!)
  pts=""
  for _ in $(seq 50); do pts="$(sed -n 's/^ on //p' "echo-$1.out")"; [ -n "$pts" ] && break; sleep 0.1; done
  [ -n "$pts" ] || { echo "the echoing far end printed no line"; cat "echo-$1.out"; exit 1; }
}
start_echo pty
expect 0 "^COM1 -> $pts: passed: data loop back" '' -- selftest --device "$pts"
grep -q "RTS/CTS and DTR/DSR cannot be tested on a pseudo-terminal" out.txt || bad "selftest on a pseudo-terminal: $(cat out.txt)"
start_echo tcp
expect 0 "^COM2 -> $pts: passed: data loop back" '' -- selftest --port COM2 --device "$pts"
grep -q "RTS/CTS and DTR/DSR not tested on a remote line" out.txt || bad "selftest on a remote line: $(cat out.txt)"

export COM1_DEVICE="$dir/nothing-here"
expect 1 '' "cannot open COM1 -> $dir/nothing-here: No such file or directory \(name the device behind the port with COM1_DEVICE" -- number -a 7
# Unset, the device is the system's, and the program says which.
unset COM3_DEVICE
expect 1 '' '^horvex: COM3_DEVICE is not set: COM3 uses /dev/ttyS2' -- number --port COM3
grep -q 'COM3 -> /dev/ttyS2' err.txt || bad "the failure does not name the device: $(cat err.txt)"

[ "$fail" = 0 ] && echo "horvex tool ok"
exit "$fail"

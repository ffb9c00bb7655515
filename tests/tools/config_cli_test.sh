#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `quorvan config new` then `show` reads back every field; `set` changes one.
set -euo pipefail
q="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$q" config new --terminal 0:11:PROG.QEO --terminal 5:4660:.QEO --port COM2 --uart COM2=0x2F8
out="$("$q" config show)"
for want in "number of terminals: 2" "COM2: flagged, UART base 0x2F8" "port in use: COM2" \
            'slot  0: address    11, application "PROG.QEO"' 'slot  5: address  4660, application ".QEO"'; do
  grep -qF "$want" <<<"$out" || { echo "missing: $want"; echo "$out"; exit 1; }
done
cp stalvo.cfg before.cfg
"$q" config set address.5 77
diff <(cmp -l before.cfg stalvo.cfg | awk '{print $1}') <(printf '11\n12\n') \
  || { echo "set address.5 changed other bytes"; exit 1; }
if "$q" config set count 40 2>err.txt; then echo "count 40 accepted"; exit 1; fi
grep -q "count must be" err.txt
cmp -s <(cmp -l before.cfg stalvo.cfg | wc -l) <(echo 2) || { echo "a refused set changed the file"; exit 1; }
if "$q" config new --terminal 0:11:ABC -f bad.cfg 2>err.txt; then echo "no application accepted"; exit 1; fi
grep -q "refused:" err.txt
[ ! -e bad.cfg ]
# A program outside the working folder would have the host send any file it can read.
for outside in /etc/passwd ../PROG.QEO 'sub/../../PROG.QEO' 'C:\PROG.QEO'; do
  if "$q" config new --terminal "0:21:$outside" -f bad.cfg 2>err.txt; then echo "$outside accepted"; exit 1; fi
  grep -q "working folder" err.txt || { echo "$outside: $(cat err.txt)"; exit 1; }
  [ ! -e bad.cfg ]
done

# new keeps an existing file unless --force is given.
cp stalvo.cfg kept.cfg
rc=0; "$q" config new --terminal 0:30:OTHER.QEO 2>err.txt || rc=$?
[ "$rc" = 1 ] || { echo "new over an existing file: exit $rc"; exit 1; }
grep -q "stalvo.cfg exists.*--force" err.txt || { echo "no word about --force: $(cat err.txt)"; exit 1; }
cmp -s kept.cfg stalvo.cfg || { echo "new changed an existing file without --force"; exit 1; }
"$q" config new --force --terminal=0:011:PROG.QEO --terminal 3:0x1234:.QEO
# 011 is eleven; hexadecimal only after 0x.
"$q" config show | grep -qF 'slot  0: address    11, application "PROG.QEO"' || { echo "011 is not eleven"; exit 1; }
"$q" config show | grep -qF 'slot  3: address  4660' || { echo "0x1234 is not 4660"; exit 1; }
"$q" config set address.3 012
"$q" config show | grep -qF 'slot  3: address    12' || { echo "set 012 is not twelve"; exit 1; }

# new says which argument is missing, with exit 2.
rc=0; "$q" config new -f none.cfg 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -q "needs at least one --terminal" err.txt || { echo "new without --terminal: $rc $(cat err.txt)"; exit 1; }
grep -q "count must be" err.txt && { echo "new without --terminal blames the count"; exit 1; }
rc=0; "$q" config set count 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -q "needs a VALUE" err.txt || { echo "set without a value: $rc $(cat err.txt)"; exit 1; }

# show exits 1 with the problems of a file the driver would refuse or mishandle.
show_fails() {  # FILE PATTERN
  rc=0; "$q" config show -f "$1" >out.txt 2>err.txt || rc=$?
  [ "$rc" = 1 ] || { echo "show $1: exit $rc"; exit 1; }
  grep -qE "$2" out.txt err.txt || { echo "show $1 lacks '$2':"; cat out.txt err.txt; exit 1; }
}
head -c 4125 /dev/urandom >random.cfg
show_fails random.cfg 'problem'
cp stalvo.cfg zero.cfg
printf '\x00' | dd of=zero.cfg bs=1 seek=64 conv=notrunc status=none
show_fails zero.cfg 'the driver cannot run: no terminal declared'
head -c 4124 stalvo.cfg >short.cfg
show_fails short.cfg 'short.cfg holds 4124 bytes; the driver needs 4125'
show_fails . 'is not a regular file'
"$q" config show >/dev/null || { echo "show of a good file failed"; exit 1; }

# set refuses what new refuses, and a refused command leaves the file as it was.
cp stalvo.cfg before.cfg
rc=0; "$q" config set app.0 AB 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -q "refused: app.0 AB: no slot with an address has an application name" err.txt \
  || { echo "set app.0 AB: exit $rc $(cat err.txt)"; exit 1; }
cmp -s before.cfg stalvo.cfg || { echo "a refused set app.0 changed the file"; exit 1; }
rc=0; "$q" config set address.3 11 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -q "slots 0 and 3 both use address 11" err.txt || { echo "set of a repeated address: exit $rc $(cat err.txt)"; exit 1; }
cmp -s before.cfg stalvo.cfg || { echo "a refused set address changed the file"; exit 1; }
rc=0; "$q" config new -f twice.cfg --terminal 0:21:PROG.QEO --terminal 1:21:.QEO 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -q "slots 0 and 1 both use address 21" err.txt || { echo "new with address 21 twice: exit $rc $(cat err.txt)"; exit 1; }
[ ! -e twice.cfg ] || { echo "a refused new wrote its file"; exit 1; }
cp stalvo.cfg ports.cfg
printf '\x01\x01' | dd of=ports.cfg bs=1 seek=65 conv=notrunc status=none
show_fails ports.cfg 'COM1 and COM2 are flagged'
"$q" config set -f ports.cfg port COM2 && "$q" config show -f ports.cfg >/dev/null \
  || { echo "set port does not mend two flagged ports"; exit 1; }

# new and set never write through what stands under a temporary name, and
# never leave one behind.
echo "not yours" >victim.txt
ln -s "$dir/victim.txt" stalvo.cfg.new
mkfifo .stalvo.cfg.new
timeout 10 "$q" config new --force --terminal 0:11:PROG.QEO || { echo "new beside planted files failed"; exit 1; }
timeout 10 "$q" config set address.0 12 || { echo "set beside planted files failed"; exit 1; }
[ "$(cat victim.txt)" = "not yours" ] || { echo "new wrote through a planted link"; exit 1; }
[ -f stalvo.cfg ] && [ ! -L stalvo.cfg ] || { echo "stalvo.cfg is no longer a file of its own"; exit 1; }
mkdir folder.cfg
rc=0; "$q" config new -f folder.cfg --force --terminal 0:11:PROG.QEO 2>err.txt || rc=$?
[ "$rc" = 1 ] && grep -q "folder.cfg: it is a folder" err.txt || { echo "new over a folder: exit $rc $(cat err.txt)"; exit 1; }
left="$(ls -A | grep -v -x -e stalvo.cfg.new -e .stalvo.cfg.new | grep -E '\.new$|^\.stalvo\.cfg\.' || true)"
[ -z "$left" ] || { echo "temporary files left behind: $left"; exit 1; }
# Terminals added and removed with the count in step, several fields in one
# call, and one line that says what changed.
mkdir steps && cd steps
"$q" config new --terminal 0:21:PROG.QEO --terminal 1:22:.QEO >/dev/null
[ "$("$q" config add 2:24:TERM.QEO)" = "stalvo.cfg: added terminal 24 in slot 2 (TERM.QEO); count 2 -> 3" ] \
  || { echo "config add: $("$q" config show)"; exit 1; }
"$q" config show | grep -qF 'slot  2: address    24, application "TERM.QEO"' || { echo "config add did not write slot 2"; exit 1; }
rc=0; "$q" config add 2:25 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -qF "slot 2 holds terminal 24; 'config set address.2 A' changes it, 'config remove 2' empties it" err.txt \
  || { echo "config add over a taken slot: exit $rc $(cat err.txt)"; exit 1; }
[ "$("$q" config remove 1)" = "stalvo.cfg: removed terminal 22 from slot 1; count 3 -> 2" ] || { echo "config remove"; exit 1; }
"$q" config show | grep -qF "number of terminals: 2" || { echo "config remove left the count"; exit 1; }
rc=0; "$q" config remove 1 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -qF "slot 1 is empty" err.txt || { echo "config remove of an empty slot: exit $rc $(cat err.txt)"; exit 1; }
rc=0; "$q" config remove 0:21 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -qF "write it SLOT, e.g. 2" err.txt || { echo "config remove SLOT:ADDRESS: exit $rc $(cat err.txt)"; exit 1; }
[ "$("$q" config set count 3 address.5 30 app.5 OTHER.QEO)" = \
  "stalvo.cfg: count 2 -> 3, address.5 0 -> 30, app.5 (none) -> OTHER.QEO" ] || { echo "config set of three fields"; exit 1; }
[ "$("$q" config set address.5 30)" = "stalvo.cfg: nothing changed" ] || { echo "config set of an equal value"; exit 1; }
rc=0; "$q" config set address.5 31 count 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -q "needs a VALUE after the FIELD count" err.txt || { echo "config set with a field short: exit $rc"; exit 1; }
# The same slot twice in config new is a typing error, said as one.
rc=0; "$q" config new -f dup.cfg --terminal 0:21:PROG.QEO --terminal 0:22:PROG.QEO 2>err.txt || rc=$?
[ "$rc" = 2 ] && grep -qF -- "--terminal 0:22:PROG.QEO: slot 0 is given twice (also --terminal 0:21:PROG.QEO)" err.txt \
  || { echo "config new with slot 0 twice: exit $rc $(cat err.txt)"; exit 1; }
cd ..
echo "config tool ok"

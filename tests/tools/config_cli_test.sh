#!/usr/bin/env bash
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
echo "config tool ok"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `quorvan` as a technician types it: help, refusals, `run` before and after
# its port is there, and `ports` on a machine laid out in a folder.
set -uo pipefail
prog="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$dir" "/dev/shm/qv-cli-$$"; }
trap cleanup EXIT
cd "$dir"
export QUORVAN_SHM="/qv-cli-$$"
source "$here/cli_expect.sh"

expect 0 '^usage: quorvan' '' -- --help
expect 0 '^usage: quorvan' '' -- config new --help
expect 0 '^usage: quorvan' '' -- demo -h
expect 0 '^quorvan [0-9]+\.[0-9]+' '' -- --version
expect 2 '' 'no command given' --
expect 2 '' "unknown command 'frob'" -- frob
expect 2 '' "unknown option '--frob'" -- --frob
expect 2 '' '--terminals: 40 is out of range 1..32' -- demo --terminals 40
expect 2 '' "--terminals: '4x' is not a number" -- demo --terminals=4x
expect 2 '' "option '--keep' takes no value" -- demo --keep=yes
expect 2 '' "option '--seconds' needs a value" -- demo --seconds
expect 2 '' '--request-rate: 2 is out of range 0..1' -- sim --request-rate 2
expect 1 '' 'cannot open /nonexistent/ttyUSB9: No such file or directory' -- sim --device /nonexistent/ttyUSB9
expect 2 '' "--first-address: 1 is out of range" -- sim --first-address 1
expect 2 '' "unexpected argument 'now'" -- run /dev/ttyS0 now
expect 2 '' 'config needs show, new, set, add or remove' -- config
expect 2 '' "config has show, new, set, add and remove, not 'frob'" -- config frob
expect 2 '' "unexpected argument 'x'" -- ports x

# A demo cut short says so, and does not call the download damaged.
expect 1 'program download not finished' '' -- demo --seconds 1
grep -q "NOT intact" out.txt && bad "a download cut short called damaged: $(cat out.txt)"

# run: the driver would end the process over a missing file; the tool says why.
expect 1 '' 'no stalvo.cfg in the current folder.*' -- run
grep -q "quorvan config new" err.txt || bad "run's advice for a missing stalvo.cfg is gone"
"$prog" config new --terminal 0:21:PROG.QEO --terminal 1:22:.QEO --port COM2 || bad "config new failed"
# A read-only file is read: the run goes on to the port (absent here).
chmod 444 stalvo.cfg
expect 1 '' "cannot open COM2 -> $dir/no-such-tty" -- run --device "$dir/no-such-tty"
chmod 644 stalvo.cfg
# A damaged file is not missing: the advice is to look at it, not to make one.
mkdir cut && head -c 100 stalvo.cfg >cut/stalvo.cfg
expect 1 '' "quorvan config show" -- run --config cut/stalvo.cfg
grep -q "config new" err.txt && bad "a damaged stalvo.cfg is advised to be made anew: $(cat err.txt)"

# The device as the one argument; an empty --device and a --baud are answered.
expect 1 '' "cannot open COM2 -> $dir/no-such-tty: No such file" -- run "$dir/no-such-tty"
expect 2 '' "--device needs a device" -- run --device=
expect 2 '' "--baud 115200: the line runs at 57600 baud, fixed by the protocol" -- run --baud 115200
expect 1 '' "cannot open COM2 -> $dir/no-such-tty" -- run --baud 57600 "$dir/no-such-tty"
# An empty COMn_DEVICE is unset, and run says so before it opens the system's device.
COM2_DEVICE= expect 1 '' "COM2_DEVICE is empty, which counts as unset: COM2 uses /dev/ttyS1" -- run
# A device the user may not open: the advice names the group it belongs to,
# and only that group (the user "nobody" stands for one outside it).
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && getent group dialout >/dev/null; then
  perm="$(mktemp -d /tmp/qv-perm.XXXXXX)"
  chmod 755 "$perm"; cp stalvo.cfg "$perm/"; chmod 644 "$perm/stalvo.cfg"
  : >"$perm/ttyX"; chmod 660 "$perm/ttyX"
  for group in dialout root; do
    chgrp "$group" "$perm/ttyX"
    (cd "$perm" && setpriv --reuid=65534 --regid=65534 --clear-groups "$prog" run --device "$perm/ttyX" >out.txt 2>err.txt)
    case "$group" in
      dialout) grep -qF "Permission denied ($perm/ttyX belongs to the group dialout: add the user to it" "$perm/err.txt" \
                 || bad "a dialout device: $(cat "$perm/err.txt")" ;;
      root) grep -qF "Permission denied ($perm/ttyX is root's own" "$perm/err.txt" && ! grep -q dialout "$perm/err.txt" \
              || bad "a device of root's group: $(cat "$perm/err.txt")" ;;
    esac
  done
  rm -rf "$perm"
else
  echo "skipped: the permission advice needs root, setpriv and a dialout group"
fi
# Each command has its own help.
expect 0 '^usage: quorvan run \[--config FILE\]' '' -- run --help
grep -q -- '--retry' out.txt || bad "run's help lacks --retry"
expect 0 '^usage: quorvan config set' '' -- config set --help
expect 2 '' "--terminal 21:PROG.QEO: write it SLOT:ADDRESS\[:APPFILE\]" -- config new -f form.cfg --terminal 21:PROG.QEO

# run on a port whose device is absent ends at once with exit 1, naming the
# port, the device and the system's words; --retry waits and says so once.
expect 1 '' "cannot open COM2 -> $dir/no-such-tty: No such file or directory \(name the device behind the port with COM2_DEVICE" \
  -- run --device "$dir/no-such-tty"
grep -q "error [0-9]" err.txt && bad "a bare error number: $(cat err.txt)"
COM2_DEVICE="$dir/no-such-tty" timeout -s INT 3 "$prog" run --retry >out.txt 2>err.txt
grep -qF "waiting for COM2 -> $dir/no-such-tty (--retry)" err.txt || bad "--retry does not say it waits: $(cat err.txt)"
[ "$(grep -c "cannot open" err.txt)" = 1 ] || bad "--retry repeats the failed open: $(cat err.txt)"
grep -qF "COM2 -> $dir/no-such-tty never came" err.txt || bad "--retry ended without a word: $(cat err.txt)"
grep -q "no terminal has answered" out.txt && bad "a missing device blamed on the wiring: $(cat out.txt)"

# --config runs in the file's folder; the paths typed still mean this one.
mkdir cfgdir && cp stalvo.cfg cfgdir/
expect 1 '' "cannot open COM2 -> $dir/no-such-tty: No such file" -- run --config cfgdir/stalvo.cfg --device no-such-tty

# A file that flags no port: the reason, never an empty port name.
mkdir noport && "$prog" config new -f noport/stalvo.cfg --terminal 0:21:PROG.QEO
printf '\x00' | dd of=noport/stalvo.cfg bs=1 seek=65 conv=notrunc status=none
expect 1 '' "stalvo.cfg flags no port, so the driver would open none" -- run --config noport/stalvo.cfg
grep -q " -> " out.txt err.txt && bad "a port named with no port flagged: $(cat out.txt err.txt)"
expect 2 '' "the driver reads only a file named stalvo.cfg" -- run --config noport/other.cfg

# A trace that cannot be written is told once, naming the file.
COM2_DEVICE="$dir/no-such-tty" QUORVAN_TRACE=/nonexistent/t.txt "$prog" run >out.txt 2>err.txt
[ "$(grep -c "the frame trace /nonexistent/t.txt cannot be written" err.txt)" = 1 ] || bad "unwritable trace: $(cat err.txt)"

# run on the simulated network: it names the port and the device it runs on.
"$prog" sim --terminals 2 --first-address 21 --request-rate 0.2 --text $'report\e]0;owned\a' --text $'\e[2Jclear' >sim.out 2>&1 &
pids+=($!)
pts=""
for _ in $(seq 50); do pts="$(sed -n 's/.* on \(\/dev\/[^ ]*\)$/\1/p' sim.out | head -1)"; [ -n "$pts" ] && break; sleep 0.1; done
[ -n "$pts" ] || { echo "the simulator printed no line"; cat sim.out; exit 1; }
timeout -s INT 3 "$prog" run --device "$pts" --trace line.trace >out.txt 2>err.txt
grep -qF "the driver runs on COM2 -> $pts, polling 2 terminals" out.txt || bad "run on the simulator: $(cat out.txt err.txt)"
# Every text once, named by its terminal, with control bytes escaped.
grep -qF 'terminal 21 (slot 0) says: report\x1b]0;owned\x07' out.txt || bad "a terminal's text is not shown escaped: $(cat out.txt)"
grep -qF 'terminal 22 (slot 1) says: \x1b[2Jclear' out.txt || bad "terminal 22's text is not shown: $(cat out.txt)"
grep -q $'\e' out.txt && bad "an escape byte from the line reached the screen"
grep -q "line errors 0" out.txt && bad "run still prints a status line every second"
# Piped, each terminal's state is a line when it changes, with the driver's own rotation.
grep -qE "^ +[0-9.]+ s  terminal 21 \(slot 0\): fast, served [0-9]+, nacks 0" out.txt || bad "run shows no terminal: $(cat out.txt)"
grep -q "no terminal has answered" out.txt && bad "answering terminals called silent"
grep -qE '^[0-9]+ TX 10 02 00 15 00 01 01 00 00 10 03 C3 \| to 21 from 1 cmd 1 len 0 checksum ok$' line.trace \
  || bad "no poll of terminal 21 in the trace"
grep -qE '^[0-9]+ RX 10 02 00 01 00 16 .* \| to 1 from 22 cmd [0-9]+ len [0-9]+ checksum ok \| accepted$' line.trace \
  || bad "no answer of terminal 22 in the trace"
expect 0 'host -> address 21: poll' '' -- trace line.trace
expect 2 '' 'trace needs the FILE' -- trace
expect 1 '' 'is not a trace file: it does not exist' -- trace "$dir/none"
# Texts both ways: run posts them (--send, and lines typed as SLOT TEXT), the
# simulator prints what its terminals fetched, control bytes escaped.
printf '0 typed here\nnonsense\n' | timeout -s INT 5 "$prog" run --device "$pts" --send $'1:ola\ex' >send.txt 2>err.txt
grep -qF 'terminal 22 (slot 1): text posted, 5 characters: ola\x1bx' send.txt || bad "--send: $(cat send.txt err.txt)"
grep -qF 'terminal 21 (slot 0): text posted, 10 characters: typed here' send.txt || bad "a typed text: $(cat send.txt)"
grep -qF 'to post a text, type SLOT TEXT and Enter' send.txt || bad "a typed line that is no text is not explained"
for _ in $(seq 30); do grep -q '21: received a text: typed here' sim.out && break; sleep 0.1; done
grep -qF '   22: received a text: ola\x1bx' sim.out || bad "the simulator did not print the posted text: $(grep received sim.out)"
grep -qF '   21: received a text: typed here' sim.out || bad "the simulator did not print the typed text: $(grep received sim.out)"
expect 2 '' "--send hello: write it SLOT:TEXT, e.g. 0:hello" -- run --send hello
# A `?echo` line's trace has the echo of each frame on an EC line.
printf '%s\n' '1000000 TX 10 02 00 15 00 01 01 00 00 10 03 C3 | to 21 from 1 cmd 1 len 0 checksum ok' \
  '1002000 EC  | echo short by 12' >echo.trace
expect 0 "echo of the host's frame, 0 bytes: 12 bytes of what was sent did not come back" '' -- trace echo.trace
printf 'garbage\n' >bad.trace
expect 1 'line 1 is not a trace line' '1 of 1 lines of bad.trace were not trace lines' -- trace bad.trace
# A line longer than any frame is skipped, not held; a failed read is a failure;
# bytes from the file reach the screen escaped.
{ head -c 300000 /dev/zero | tr '\0' 'a'; printf '\n\033]0;owned\007\n'; } >long.trace
expect 1 '^line 1 is longer than 16384 bytes: skipped$' '2 of 2 lines of long.trace were not trace lines' -- trace long.trace
grep -qF 'line 2 is not a trace line: \x1b]0;owned\x07' out.txt || bad "trace echoes control bytes: $(od -c out.txt | head)"
grep -q $'\033' out.txt && bad "an escape byte from the file reached the screen"
expect 1 '' 'reading /proc/self/mem failed after line 0: Input/output error' -- trace /proc/self/mem
# `?echo` on a line that does not echo: the run says so and goes on. Its
# line errors find a folder where CommErrors.txt should be: said once.
mkdir CommErrors.txt
timeout -s INT 4 "$prog" run --device "$pts?echo" >out.txt 2>err.txt
rmdir CommErrors.txt
[ "$(grep -c "^CommErrors.txt in $dir cannot be written (Is a directory): its records are lost until it can be written again$" err.txt)" = 1 ] \
  || bad "an unwritable CommErrors.txt is not said once: $(cat err.txt)"
grep -qF "quorvan: COM2 -> $pts?echo: the line did not give back what was sent (" err.txt \
  || bad "?echo on a line that does not echo: $(cat err.txt)"
grep -q "remove ?echo from the device" out.txt || bad "run's lines do not name the missing echo: $(tail -3 out.txt)"
grep -q "went away" err.txt && bad "?echo: the line called gone: $(cat err.txt)"
grep -q "line error recorded" out.txt || bad "?echo on a line that does not echo recorded no line error"
# A host that never asks CommError leaves its line errors in the engine's
# block: they are not the next run's.
# (An instrumented library needs its sanitizer's runtime first in the host.)
if ! grep -qa AddressSanitizer "$prog"; then
  lib="$(ldd "$prog" | sed -n 's/.*libquorvan.so.1 => \(.*\) (.*/\1/p')"
  COM2_DEVICE="$pts?echo" python3 -c 'import ctypes, sys, time
q = ctypes.CDLL(sys.argv[1])
q.quorvan_StartCom(); time.sleep(1); q.quorvan_EndCom()' "$lib" 2>/dev/null
  timeout -s INT 2 "$prog" run --device "$pts" >out.txt 2>err.txt
  grep -q "line error recorded" out.txt && bad "a line error of an earlier run shown as this one's: $(grep 'line error' out.txt)"
fi
# A second run beside this one: whose engine runs, and no port it did not open.
COM2_DEVICE="$pts" "$prog" run >first.txt 2>&1 &
first=$!
pids+=($first)
for _ in $(seq 50); do grep -q "the driver runs on" first.txt && break; sleep 0.1; done
expect 1 '' "the driver already runs in process $first on this machine" -- run --device "$pts"
grep -q "runs on\| -> " out.txt err.txt && bad "the second run names a port it did not open: $(cat out.txt err.txt)"
kill -INT "$first"; wait "$first"
# The default texts count up: each shown once, in order, and a gap only where
# the run says how many were missed.
"$prog" sim --terminals 1 --first-address 21 --request-rate 1 >sim2.out 2>&1 &
pids+=($!)
pts2=""
for _ in $(seq 50); do pts2="$(sed -n 's/.* on \(\/dev\/[^ ]*\)$/\1/p' sim2.out | head -1)"; [ -n "$pts2" ] && break; sleep 0.1; done
# The configuration's terminal 22 is not on this line: once the others have
# answered for 10 s, it is named, once.
timeout -s INT 12 "$prog" run --device "$pts2" >texts.txt 2>err.txt
[ "$(grep -c 'terminal 22 (slot 1) has not answered for 10 s: check its address, its power and its wiring$' texts.txt)" = 1 ] \
  || bad "a silent terminal beside an answering one is not named once: $(grep 'has not answered' texts.txt)"
grep -q "terminal 21 (slot 0) has not answered" texts.txt && bad "an answering terminal called silent"
awk '/terminal 21 \(slot 0\) says: report /{n=$NF; if (n != last + 1 + missed) { print "report " n " after " last " with " missed " missed"; bad=1 } last=n; missed=0; seen++}
     /terminal 21 \(slot 0\): [0-9]+ texts? missed/{ missed += $7 }
     END { if (seen < 20) { print "only " seen " texts"; bad=1 } exit bad }' texts.txt || bad "texts lost, repeated or out of order"
# A device that goes away while the run drives it ends the run, naming it.
"$prog" sim --terminals 1 --first-address 21 >sim3.out 2>&1 &
sim3=$!
pids+=($sim3)
pts3=""
for _ in $(seq 50); do pts3="$(sed -n 's/.* on \(\/dev\/[^ ]*\)$/\1/p' sim3.out | head -1)"; [ -n "$pts3" ] && break; sleep 0.1; done
(sleep 1.5; kill "$sim3") &
rc=0; timeout -s INT 20 "$prog" run --device "$pts3" >out.txt 2>err.txt || rc=$?
[ "$rc" = 1 ] && grep -qF "COM2 -> $pts3 went away; ending (--retry waits for it)" err.txt \
  || bad "a device that went away: exit $rc $(cat err.txt)"
# Without a usable /dev/shm (a container, a chroot) the driver works on a
# block of its own: the run takes its engine's state from the library, so it
# lasts and serves. A read-only empty tmpfs over /dev/shm stands for it.
if unshare -m true 2>/dev/null; then
  rc=0
  rm -f excecoes.txt
  unshare -m bash -c 'mount -t tmpfs -o ro,size=4k tmpfs /dev/shm || exit 99; exec "$@"' - \
    timeout --preserve-status -s INT 20 "$prog" run --device "$pts" >noshm.txt 2>noshm.err || rc=$?
  [ "$rc" = 0 ] || bad "run without /dev/shm: exit $rc: $(cat noshm.err)"
  grep -qa "usando bloco local" excecoes.txt || bad "run without /dev/shm did not work on a local block: $(cat excecoes.txt)"
  grep -q "went away" noshm.txt noshm.err && bad "run without /dev/shm says the line went away: $(cat noshm.err)"
  served="$(sed -n 's/.*terminal 21 (slot 0): fast, served \([0-9]*\).*/\1/p' noshm.txt | tail -1)"
  [ "${served:-0}" -ge 10 ] || bad "run without /dev/shm served terminal 21 ${served:-0} times in 20 s: $(tail -5 noshm.txt)"
  [ "$(awk '/ s  /{t=$1} END{print int(t)}' noshm.txt)" -ge 15 ] || bad "run without /dev/shm stopped early: $(tail -3 noshm.txt)"
else
  echo "skipped: running without /dev/shm needs a mount namespace (unshare -m, as root)"
fi
# A trace that cannot be written loses its lines, never the driver's work.
COM2_DEVICE="$pts" QUORVAN_TRACE=/dev/full timeout -s INT 3 "$prog" run >out.txt 2>err.txt
grep -qE "terminal 21 \(slot 0\): fast" out.txt || bad "a full trace stopped the driver: $(cat out.txt err.txt)"

# ports: a machine's sysfs and /dev laid out under a root folder.
r="$dir/root"
dev="$r/sys/devices"
usb="$dev/pci0000:00/0000:00:14.0/usb1/1-1"
mkdir -p "$r/sys/class/tty" "$r/dev/serial/by-id" "$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0" \
         "$dev/platform/serial8250/tty/ttyS0" "$dev/platform/serial8250/tty/ttyS1" \
         "$dev/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0" "$dev/virtual/tty/tty0"
printf '0403\n' >"$usb/idVendor"; printf '6001\n' >"$usb/idProduct"
printf 'FTDI\n' >"$usb/manufacturer"; printf 'FT232R USB UART\n' >"$usb/product"; printf 'A50285BI\n' >"$usb/serial"
printf '16\n' >"$usb/1-1:1.0/ttyUSB0/latency_timer"
ln -s ../../../../../../../bus/usb-serial/drivers/ftdi_sio "$usb/1-1:1.0/ttyUSB0/driver"
ln -s ../../../ttyUSB0 "$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0/device"
acm="$dev/pci0000:00/0000:00:14.0/usb1/1-2"
printf '2341\n' >"$acm/idVendor"; printf '0043\n' >"$acm/idProduct"; printf 'Arduino\n' >"$acm/manufacturer"
ln -s ../../../1-2:1.0 "$acm/1-2:1.0/tty/ttyACM0/device"
printf '4\n' >"$dev/platform/serial8250/tty/ttyS0/type"; printf '0x3F8\n' >"$dev/platform/serial8250/tty/ttyS0/port"
printf '4\n' >"$dev/platform/serial8250/tty/ttyS0/irq"
printf '0\n' >"$dev/platform/serial8250/tty/ttyS1/type"
ln -s ../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0 "$r/sys/class/tty/ttyUSB0"
ln -s ../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0 "$r/sys/class/tty/ttyACM0"
ln -s ../../devices/platform/serial8250/tty/ttyS0 "$r/sys/class/tty/ttyS0"
ln -s ../../devices/platform/serial8250/tty/ttyS1 "$r/sys/class/tty/ttyS1"
ln -s ../../devices/virtual/tty/tty0 "$r/sys/class/tty/tty0"
ln -s ../../ttyUSB0 "$r/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
# A node that is no tty: its driver, so to speak, has no RS-485 mode.
: >"$r/dev/ttyS0"
cat >want.txt <<WANT
/dev/ttyACM0  USB modem (ACM), USB 2341:0043
    Arduino
    port name: none (name it with COMn_DEVICE=/dev/ttyACM0)
/dev/ttyS0  UART 16550A, I/O 0x3F8 irq 4
    RS-485 mode: not in this driver (TIOCGRS485: Inappropriate ioctl for device)
    port name: COM1
/dev/ttyUSB0  USB serial (ftdi_sio), USB 0403:6001
    FTDI FT232R USB UART
    serial number A50285BI
    /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
    latency timer 16 ms
    warning: a latency timer above 4 ms delays every reply; set it to 1 with
      echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer
    port name: COM3 (COM3_DEVICE)
COM4_DEVICE=/dev/pts/9: not one of the devices above
COM5_DEVICE=/dev/ttyUSB7?echo: no such device (nothing is there under that name)
WANT
mkdir -p "$r/dev/pts" && : >"$r/dev/pts/9"
(unset COM1_DEVICE COM2_DEVICE COM6_DEVICE COM7_DEVICE COM8_DEVICE COM9_DEVICE
 COM3_DEVICE=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 COM4_DEVICE=/dev/pts/9 \
 COM5_DEVICE='/dev/ttyUSB7?echo' \
   "$prog" ports --root "$r" >out.txt 2>err.txt) || bad "ports failed: $(cat err.txt)"
diff want.txt out.txt || bad "ports listing differs"
printf '1\n' >"$usb/1-1:1.0/ttyUSB0/latency_timer"
(unset COM1_DEVICE COM2_DEVICE COM3_DEVICE COM4_DEVICE COM5_DEVICE COM6_DEVICE COM7_DEVICE COM8_DEVICE COM9_DEVICE
 COM2_DEVICE=/dev/ttyUSB0 "$prog" ports --root="$r" >out.txt 2>err.txt)
grep -q "warning" out.txt && bad "a 1 ms latency timer warned"
grep -qx "    port name: COM2 (COM2_DEVICE)" out.txt || bad "COM2_DEVICE=/dev/ttyUSB0 not shown: $(cat out.txt)"
grep -qx "    port name: COM1" out.txt || bad "COM1's default /dev/ttyS0 not shown"
# Attributes that are not what sysfs holds: a FIFO, a link to an endless
# device, a huge file. The listing neither hangs nor holds them.
rm "$usb/product" "$usb/serial" "$usb/1-1:1.0/ttyUSB0/latency_timer"
mkfifo "$usb/product"
ln -s /dev/zero "$usb/1-1:1.0/ttyUSB0/latency_timer"
truncate -s 2G "$usb/serial"
(unset COM1_DEVICE COM2_DEVICE COM3_DEVICE COM4_DEVICE COM5_DEVICE COM6_DEVICE COM7_DEVICE COM8_DEVICE COM9_DEVICE
 # A sanitizer reserves its shadow memory up front: no address-space bound there.
 grep -qa AddressSanitizer "$prog" || ulimit -v 1000000
 timeout 10 "$prog" ports --root "$r" >out.txt 2>err.txt)
rc=$?
[ "$rc" = 0 ] || bad "ports on planted attributes: exit $rc $(cat err.txt)"
grep -qx "/dev/ttyUSB0  USB serial (ftdi_sio), USB 0403:6001" out.txt || bad "ports lost the adapter: $(cat out.txt)"
grep -q "latency timer\|serial number" out.txt && bad "a planted attribute was read: $(cat out.txt)"
expect 1 '' 'sys/class/tty cannot be read' -- ports --root "$dir/empty"

[ "$fail" = 0 ] && echo "quorvan tool ok"
exit "$fail"

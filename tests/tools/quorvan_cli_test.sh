#!/usr/bin/env bash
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
expect 2 '' "--first-address: 1 is out of range" -- sim --first-address 1
expect 2 '' "unexpected argument 'now'" -- run now
expect 2 '' 'config needs show, new or set' -- config
expect 2 '' "config has show, new and set, not 'frob'" -- config frob
expect 2 '' "unexpected argument 'x'" -- ports x

# run: the driver would end the process over a missing file; the tool says why.
expect 1 '' 'no stalvo.cfg in the current folder.*' -- run
grep -q "quorvan config new" err.txt || bad "run's advice for a missing stalvo.cfg is gone"
"$prog" config new --terminal 0:21:PROG.QEO --terminal 1:22:.QEO --port COM2 || bad "config new failed"
chmod 444 stalvo.cfg
if [ "$(id -u)" != 0 ]; then
  expect 1 '' 'stalvo.cfg cannot be opened for writing.*the driver takes that for a missing file' -- run
fi
chmod 644 stalvo.cfg

# run on a port whose device is absent: the port, the device and the system's words.
COM2_DEVICE="$dir/no-such-tty" timeout -s INT 12 "$prog" run >out.txt 2>err.txt
grep -qF "cannot open COM2 -> $dir/no-such-tty: No such file or directory (name the device behind the port with COM2_DEVICE" err.txt \
  || bad "run on an absent device: $(cat err.txt)"
grep -q "error [0-9]" err.txt && bad "a bare error number: $(cat err.txt)"
grep -qx "no terminal has answered for 10 s: check the line, the addresses and the wiring" out.txt \
  || bad "no word about the silent line: $(cat out.txt)"
[ "$(grep -c "no terminal has answered" out.txt)" = 1 ] || bad "piped, the silence is told more than once"

# run on the simulated network: it names the port and the device it runs on.
"$prog" sim --terminals 2 --first-address 21 --request-rate 0.2 >sim.out 2>&1 &
pids+=($!)
pts=""
for _ in $(seq 50); do pts="$(sed -n 's/.* on \(\/dev\/[^ ]*\)$/\1/p' sim.out | head -1)"; [ -n "$pts" ] && break; sleep 0.1; done
[ -n "$pts" ] || { echo "the simulator printed no line"; cat sim.out; exit 1; }
COM2_DEVICE="$pts" QUORVAN_TRACE="$dir/line.trace" timeout -s INT 3 "$prog" run >out.txt 2>err.txt
grep -qF "the driver runs on COM2 -> $pts, polling 2 terminals" out.txt || bad "run on the simulator: $(cat out.txt err.txt)"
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
printf 'garbage\n' >bad.trace
expect 1 'line 1 is not a trace line' '1 of 1 lines of bad.trace were not trace lines' -- trace bad.trace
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
WANT
(unset COM1_DEVICE COM2_DEVICE COM5_DEVICE COM6_DEVICE COM7_DEVICE COM8_DEVICE COM9_DEVICE
 COM3_DEVICE=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 COM4_DEVICE=/dev/pts/9 \
   "$prog" ports --root "$r" >out.txt 2>err.txt) || bad "ports failed: $(cat err.txt)"
diff want.txt out.txt || bad "ports listing differs"
printf '1\n' >"$usb/1-1:1.0/ttyUSB0/latency_timer"
(unset COM1_DEVICE COM2_DEVICE COM3_DEVICE COM4_DEVICE COM5_DEVICE COM6_DEVICE COM7_DEVICE COM8_DEVICE COM9_DEVICE
 COM2_DEVICE=/dev/ttyUSB0 "$prog" ports --root="$r" >out.txt 2>err.txt)
grep -q "warning" out.txt && bad "a 1 ms latency timer warned"
grep -qx "    port name: COM2 (COM2_DEVICE)" out.txt || bad "COM2_DEVICE=/dev/ttyUSB0 not shown: $(cat out.txt)"
grep -qx "    port name: COM1" out.txt || bad "COM1's default /dev/ttyS0 not shown"
expect 1 '' 'sys/class/tty cannot be read' -- ports --root "$dir/empty"

[ "$fail" = 0 ] && echo "quorvan tool ok"
exit "$fail"

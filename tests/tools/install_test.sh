#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs into a temporary prefix, builds a host program against the installed
# header and pkg-config file only, and runs it on the simulated network.
set -euo pipefail
build="$1"; host_src="$2"
tmp="$(mktemp -d)"
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
lib="$(ls -d "$tmp/prefix"/lib*/ | head -1)"
ls "$lib" | grep -q '^libquorvan\.so\.1$' || { echo "no versioned soname installed"; exit 1; }
[ -f "$lib/cmake/Quorvan/QuorvanConfig.cmake" ] || { echo "no package config"; exit 1; }
export PKG_CONFIG_PATH="$lib/pkgconfig"
cc -Wall -Wextra -o "$tmp/host" "$host_src" $(pkg-config --cflags --libs quorvan)
cd "$tmp"
"$tmp/prefix/bin/quorvan" sim --terminals 2 --first-address 21 --request-rate 0.5 >sim.out 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q ' on /dev/' sim.out && break; sleep 0.1; done
pts="$(sed -n 's/.* on \(\/dev\/[^ ]*\)$/\1/p' sim.out | head -1)"
[ -n "$pts" ] || { echo "the simulator printed no line"; cat sim.out; exit 1; }
"$tmp/prefix/bin/quorvan" config new --terminal 0:21:PROG.QEO --terminal 1:22:.QEO --port COM1
COM1_DEVICE="$pts" QUORVAN_SHM="/qv-install-$$" LD_LIBRARY_PATH="$lib" "$tmp/host"
rc=$?
rm -f "/dev/shm/qv-install-$$"
exit $rc

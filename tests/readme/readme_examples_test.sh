#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's examples, exactly as printed there: its C host (built with
# pkg-config quorvan), its two-library host (built with pkg-config horvex and
# through its CMake lines with find_package), and its Python host, each run on
# the installed files against a simulated network on COM1 and a simulated
# clock on COM2, in a folder with the stalvo.cfg its steps write.
set -euo pipefail
build="$1"; readme="$2"
tmp="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
lib="$(ls -d "$tmp/prefix"/lib*/ | head -1)"
export PKG_CONFIG_PATH="$lib/pkgconfig"

# The fenced blocks of one language, in order, as files block-1.<ext>, ...
python3 - "$readme" "$tmp" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for lang, ext in (("c", "c"), ("python", "py"), ("cmake", "cmake")):
    for i, body in enumerate(re.findall(r"^```" + lang + r"\n(.*?)^```\n", text, re.S | re.M), 1):
        open("%s/%s-%d.%s" % (sys.argv[2], lang, i, ext), "w", encoding="utf-8").write(body)
PY
for f in c-1.c c-2.c python-1.py cmake-1.cmake; do
  [ -f "$tmp/$f" ] || { echo "README.md has no block $f"; exit 1; }
done
cd "$tmp"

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
start_sim clock.out "$tmp/prefix/bin/horvex" sim --address 1; clock="$pts"
[ -n "$network" ] && [ -n "$clock" ] || { echo "a simulator printed no line"; cat network.out clock.out; exit 1; }
# The README's step 2, word for word.
"$tmp/prefix/bin/quorvan" config new --terminal 0:21:PROG.QEO --terminal 1:22:.QEO --port COM1 >/dev/null
export COM1_DEVICE="$network" COM2_DEVICE="$clock" LD_LIBRARY_PATH="$lib"

cc -Wall -Wextra -Werror -o host c-1.c $(pkg-config --cflags --libs quorvan)
cc -Wall -Wextra -Werror -o both c-2.c $(pkg-config --cflags --libs horvex)
mkdir cmake-host
cp cmake-1.cmake cmake-host/CMakeLists.txt
cp c-2.c cmake-host/host.c
cmake -S cmake-host -B cmake-host/build -DCMAKE_PREFIX_PATH="$tmp/prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >cmake.out 2>&1 \
  && cmake --build cmake-host/build >>cmake.out 2>&1 || { echo "the README's CMake lines do not build:"; cat cmake.out; exit 1; }

status=0
run() {
  local name="$1" expect="$2"; shift 2
  local out="$tmp/$name.out"
  if QUORVAN_SHM="/qv-readme-$$-$name" "$@" >"$out" 2>&1 && grep -q "$expect" "$out"; then
    echo "ok   $name: $(head -2 "$out" | tr '\n' ' ')"
  else
    echo "FAIL $name:"; cat "$out"; status=1
  fi
  rm -f "/dev/shm/qv-readme-$$-$name"
}
run c-host 'slot 0 says: ' ./host
run both-libraries 'clock 123456 beside 2 terminals' ./both
run cmake-host 'clock 123456 beside 2 terminals' ./cmake-host/build/host
run python 'slot 0 says: ' python3 python-1.py
exit $status

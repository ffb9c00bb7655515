#!/usr/bin/env bash
# The library manual pages as installed: present under share/man/man3, clean
# for mandoc's and groff's checkers, rendered by man, and naming every function
# that the matching header declares.
set -euo pipefail
build="$1"; include="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
status=0
for lib in quorvan horvex; do
  page="$tmp/prefix/share/man/man3/lib$lib.3"
  [ -f "$page" ] || { echo "lib$lib.3 is not installed"; status=1; continue; }
  if ! lint="$(mandoc -T lint -W warning "$page" 2>&1)" || [ -n "$lint" ]; then
    echo "mandoc on lib$lib.3:"; echo "$lint"; status=1
  fi
  warnings="$(groff -man -t -ww -z "$page" 2>&1)"
  [ -z "$warnings" ] || { echo "groff on lib$lib.3:"; echo "$warnings"; status=1; }
  text="$(MANWIDTH=80 man -l "$page" 2>"$tmp/man.err")"
  [ ! -s "$tmp/man.err" ] || { echo "man -l on lib$lib.3:"; cat "$tmp/man.err"; status=1; }
  for name in $(sed -n 's/^[A-Z]*_API [a-z0-9_ *]*[A-Z]*_CALL \([a-z]*_[A-Za-z]*\)(.*/\1/p' "$include/$lib.h" | sort -u); do
    grep -q "$name" <<<"$text" || { echo "lib$lib.3 does not describe $name"; status=1; }
  done
done
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages as installed: the libraries' under share/man/man3 and the
# programs' under share/man/man1, clean for mandoc's and groff's checkers and
# rendered by man. A library page names every function, constant and struct
# field of its header and says what each function returns as the header does,
# and its example builds against the installed files; a program's page names
# every option of its --help.
set -euo pipefail
build="$1"; include="$2"; sanitize="${3:-}"; here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
lib="$(ls -d "$tmp/prefix"/lib*/ | head -1)"
status=0
# Sets text to the page as man renders it, after the checkers had their say.
check_page() {  # PAGE NAME
  local page="$1" name="$2" lint warnings
  if ! lint="$(mandoc -T lint -W warning "$page" 2>&1)" || [ -n "$lint" ]; then
    echo "mandoc on $name:"; echo "$lint"; status=1
  fi
  warnings="$(groff -man -t -ww -z "$page" 2>&1)"
  [ -z "$warnings" ] || { echo "groff on $name:"; echo "$warnings"; status=1; }
  text="$(MANWIDTH=80 man -l "$page" 2>"$tmp/man.err")"
  [ ! -s "$tmp/man.err" ] || { echo "man -l on $name:"; cat "$tmp/man.err"; status=1; }
}
for lib_name in quorvan horvex; do
  page="$tmp/prefix/share/man/man3/lib$lib_name.3"
  [ -f "$page" ] || { echo "lib$lib_name.3 is not installed"; status=1; continue; }
  check_page "$page" "lib$lib_name.3"
  for name in $(sed -n 's/^[A-Z]*_API [a-z0-9_ *]*[A-Z]*_CALL \([a-z]*_[A-Za-z]*\)(.*/\1/p' "$include/$lib_name.h" | sort -u); do
    grep -q "$name" <<<"$text" || { echo "lib$lib_name.3 does not describe $name"; status=1; }
  done
  # Wide enough that no name is broken over a line.
  MANWIDTH=1000 man -l "$page" >"$tmp/wide.txt" 2>/dev/null
  python3 "$here/page_matches_header.py" "$include/$lib_name.h" "$tmp/wide.txt" \
    | sed "s/^/lib$lib_name.3: /" | grep . && status=1
  # The example as printed, with the page's escapes undone.
  sed -n '/^\.SH EXAMPLES/,/^\.SH SEE/p' "$page" | sed -n '/^\.EX/,/^\.EE/{/^\.E[XE]/d;p}' \
    | sed 's/\\e/\\/g; s/\\-/-/g' >"$tmp/example-$lib_name.c"
  if [ ! -s "$tmp/example-$lib_name.c" ]; then
    echo "lib$lib_name.3 has no example"; status=1
  elif [ -n "$sanitize" ]; then
    cc -Wall -Wextra -Werror -fsyntax-only -I"$tmp/prefix/include" "$tmp/example-$lib_name.c" >"$tmp/cc.out" 2>&1 \
      || { echo "the example of lib$lib_name.3 does not compile:"; cat "$tmp/cc.out"; status=1; }
  elif ! cc -Wall -Wextra -Werror -I"$tmp/prefix/include" -o "$tmp/example-$lib_name" "$tmp/example-$lib_name.c" \
         -L"$lib" -l"$lib_name" -lquorvan >"$tmp/cc.out" 2>&1; then
    echo "the example of lib$lib_name.3 does not build:"; cat "$tmp/cc.out"; status=1
  fi
  for see in quorvan horvex; do
    grep -q "SEE ALSO" -A3 <<<"$text" && sed -n '/^SEE ALSO/,/^[A-Z]/p' <<<"$text" | grep -q "$see(1)" \
      || { echo "lib$lib_name.3 does not name $see(1) under SEE ALSO"; status=1; }
  done
done
# The network example on a line where no terminal answers (a loopback plug
# hands the driver its own polls back) ends on its own, within its 10 s.
if [ -x "$tmp/example-quorvan" ] && [ -x "$tmp/prefix/bin/quorvan" ]; then
  mkdir "$tmp/silent" && cd "$tmp/silent"
  "$tmp/prefix/bin/quorvan" config new --terminal 0:21:PROG.QEO --port COM1 >/dev/null
  rc=0
  COM1_DEVICE=loop:// QUORVAN_SHM="/man-example-$$" LD_LIBRARY_PATH="$lib" \
    timeout 60 "$tmp/example-quorvan" >example.out 2>&1 || rc=$?
  rm -f "/dev/shm/man-example-$$"
  [ "$rc" = 1 ] && grep -q "did not answer" example.out \
    || { echo "the example of libquorvan.3 on a silent line: exit $rc"; cat example.out; status=1; }
  cd "$tmp"
fi
for program in quorvan horvex; do
  page="$tmp/prefix/share/man/man1/$program.1"
  [ -x "$tmp/prefix/bin/$program" ] || continue
  [ -f "$page" ] || { echo "$program.1 is not installed"; status=1; continue; }
  check_page "$page" "$program.1"
  MANWIDTH=1000 man -l "$page" >"$tmp/wide.txt" 2>/dev/null
  # The general help and each command's own (the commands as SYNOPSIS names them).
  helps="$("$tmp/prefix/bin/$program" --help)"
  for command in $(sed -n '/^SYNOPSIS/,/^DESCRIPTION/s/^ *'"$program"' \(\[OPTIONS\] \)\{0,1\}\([a-z]*\).*/\2/p' "$tmp/wide.txt" | sort -u); do
    helps+=$'\n'"$(timeout 10 "$tmp/prefix/bin/$program" "$command" --help 2>/dev/null || true)"
  done
  for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$helps" | sort -u); do
    grep -qF -- "$option" "$tmp/wide.txt" || { echo "$program.1 does not name $option of its --help"; status=1; }
  done
  MANPATH="$tmp/prefix/share/man" man -w "$program" >/dev/null 2>&1 || { echo "man $program finds no page"; status=1; }
done
# Downloading punch records empties the clock: the page says so.
if [ -x "$tmp/prefix/bin/horvex" ]; then
  grep -q "Downloading takes the records from the clock" <<<"$(MANWIDTH=1000 man -l "$tmp/prefix/share/man/man1/horvex.1" 2>/dev/null)" \
    || { echo "horvex.1 does not say that downloading takes the records from the clock"; status=1; }
fi
exit $status

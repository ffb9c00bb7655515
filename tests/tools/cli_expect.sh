# Sourced by the program tests. expect CODE STDOUT-PATTERN STDERR-PATTERN -- ARGS...
# runs "$prog" ARGS and checks its exit code and both streams (extended
# regular expressions; "" wants the stream empty). Failures set fail=1.
fail=0
bad() { echo "FAIL: $*"; fail=1; }
expect() {
  local code="$1" out_pat="$2" err_pat="$3"; shift 4
  local name; name="$(basename "$prog")"
  "$prog" "$@" >out.txt 2>err.txt
  local rc=$?
  [ "$rc" = "$code" ] || bad "$name $*: exit $rc, wanted $code; stderr: $(cat err.txt)"
  if [ -z "$out_pat" ]; then [ ! -s out.txt ] || bad "$name $*: stdout not empty: $(cat out.txt)"
  else grep -qE -- "$out_pat" out.txt || bad "$name $*: stdout lacks '$out_pat': $(cat out.txt)"; fi
  if [ -z "$err_pat" ]; then [ ! -s err.txt ] || bad "$name $*: stderr not empty: $(cat err.txt)"
  else grep -qE -- "$err_pat" err.txt || bad "$name $*: stderr lacks '$err_pat': $(cat err.txt)"; fi
}

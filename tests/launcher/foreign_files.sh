#!/usr/bin/env bash
# A database planted by another account before the first start: the start,
# import and export refuse it at once with one line naming it, and nothing is
# written to it or beside it.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to plant another account's file"; exit 0; }
dir=$XDG_DATA_HOME/tessarin
mkdir -m 0700 "$dir"
printf 'planted' >"$dir/tessarin.db"
chown nobody:nogroup "$dir/tessarin.db"
chmod 0666 "$dir/tessarin.db"
listing() { ls -ln "$dir" | tail -n +2 | awk '{print $1, $3, $5, $9}'; }
before=$(listing)
echo '{"format":"tessarin-export","version":1,"clips":[]}' >"$E2E_TMP/empty.json"

for words in "" "export" "import $E2E_TMP/empty.json"; do
  set +e
  # shellcheck disable=SC2086
  timeout 10 "$bin" $words >"$E2E_TMP/out" 2>"$E2E_TMP/err"
  status=$?
  set -e
  [ $status -eq 1 ] || e2e_fail "'tessarin $words' ended with $status: $(cat "$E2E_TMP/err")"
  [ "$(wc -l <"$E2E_TMP/err")" -eq 1 ] || e2e_fail "'tessarin $words': not one line: $(cat "$E2E_TMP/err")"
  grep -q "$dir/tessarin.db belongs to another user (uid $(id -u nobody))" "$E2E_TMP/err" ||
    e2e_fail "'tessarin $words': $(cat "$E2E_TMP/err")"
  [ "$(listing)" = "$before" ] || e2e_fail "'tessarin $words' wrote: $(listing)"
done
echo PASS

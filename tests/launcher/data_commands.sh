#!/usr/bin/env bash
# export, import and backup with the real binary. Without a running Tessarin the
# import writes the database itself; with one it goes through the service, whose
# event stream announces it once; refused files write nothing either way. A
# normal start makes the day's backup.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
bin=$1
here=$(dirname "$0")
export LC_ALL=C.UTF-8
db=$XDG_DATA_HOME/tessarin/tessarin.db
clips() { sqlite3 "$db" 'SELECT count(*) FROM clips'; }
expect_refusal() {  # FILE TEXT: exit 1, one line naming the problem, nothing written
  local before; before=$(clips)
  set +e; "$bin" import "$1" >"$E2E_TMP/out" 2>"$E2E_TMP/err"; local status=$?; set -e
  [ $status -eq 1 ] || e2e_fail "import of $1 ended with $status"
  [ "$(wc -l <"$E2E_TMP/err")" -eq 1 ] || e2e_fail "not one line: $(cat "$E2E_TMP/err")"
  grep -q "$2" "$E2E_TMP/err" || e2e_fail "unexpected refusal: $(cat "$E2E_TMP/err")"
  [ "$(clips)" = "$before" ] || e2e_fail "a refused import wrote clips"
}
document() {  # UID-PREFIX: three clips, one under a tag
  cat <<JSON
{"format":"tessarin-export","version":1,"last_tag":"Imported",
"tags":[{"name":"Imported","color":"#bc8cff"}],
"clips":[
{"uid":"$1-a","title":"first","content":"alpha","created_at":"2024-05-01T10:00:00",
 "tags":[{"name":"Imported","color":"#bc8cff"}]},
{"uid":"$1-b","title":"second","content":"beta \`\`\` gamma","created_at":"2024-05-02T10:00:00","notes":"a note"},
{"uid":"$1-c","title":"third","content":"delta","created_at":"2024-05-03T10:00:00","versions":[
 {"version_number":1,"created_at":"2024-05-03T10:00:00","content":"old","change_summary":"Initial capture"},
 {"version_number":2,"created_at":"2024-05-04T10:00:00","content":"delta","change_summary":"edited"}]}
]}
JSON
}

# Not running: straight into a new database.
document first >"$E2E_TMP/first.json"
"$bin" import "$E2E_TMP/first.json" >"$E2E_TMP/out" || e2e_fail "import failed: $(cat "$E2E_TMP/out")"
grep -qx 'Imported 3 clips (0 already present, 1 new tag)' "$E2E_TMP/out" || e2e_fail "$(cat "$E2E_TMP/out")"
head -c 300 "$E2E_TMP/first.json" >"$E2E_TMP/cut.json"
expect_refusal "$E2E_TMP/cut.json" 'ends before the export does'
sed 's/"version":1,/"version":3,/' "$E2E_TMP/first.json" >"$E2E_TMP/future.json"
expect_refusal "$E2E_TMP/future.json" 'newer Tessarin'
mkdir "$E2E_TMP/folder.json"
expect_refusal "$E2E_TMP/folder.json" 'cannot read .*folder.json: Is a directory'
[ "$(clips)" = 3 ] || e2e_fail "expected 3 clips"

# Another user on the service's port gets nothing, not even a connection.
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 8001))
s.listen()
print("listening", flush=True)
s.accept()
print("accepted", flush=True)
' >"$E2E_TMP/squatter" &
squatter=$!
E2E_PIDS+=($squatter)
e2e_wait_for 10 grep -q listening "$E2E_TMP/squatter"
expect_refusal "$E2E_TMP/first.json" 'belongs to another user (uid 65534); nothing was imported'
! grep -q accepted "$E2E_TMP/squatter" || e2e_fail "the import connected to another user's port"
kill $squatter; wait $squatter 2>/dev/null || true

# Running: the import goes through the service and the stream announces it.
e2e_start_x
"$bin" >"$E2E_TMP/app.out" 2>"$E2E_TMP/app.err" &
app=$!
E2E_PIDS+=($app)
e2e_wait_for 20 grep -q "Launching GUI" "$E2E_TMP/app.out"
backup=$XDG_DATA_HOME/tessarin/backups/tessarin-$(date +%F).db
e2e_wait_for 20 test -f "$backup"
[ "$(stat -c %a "$(dirname "$backup")")" = 700 ] || e2e_fail "backup folder is not 0700"
[ "$(stat -c %a "$backup")" = 600 ] || e2e_fail "backup is not 0600"
[ "$(sqlite3 "$backup" 'SELECT count(*) FROM clips')" = 3 ] || e2e_fail "the daily backup misses clips"

python3 "$here/event_log.py" 8001 >"$E2E_TMP/events" &
E2E_PIDS+=($!)
e2e_wait_for 10 grep -q connected "$E2E_TMP/events"
document second >"$E2E_TMP/second.json"
"$bin" import "$E2E_TMP/second.json" >"$E2E_TMP/out" || e2e_fail "import failed: $(cat "$E2E_TMP/out")"
grep -qx 'Imported 3 clips (0 already present, 0 new tags)' "$E2E_TMP/out" || e2e_fail "$(cat "$E2E_TMP/out")"
e2e_wait_for 10 grep -q '"event":"clips_imported"' "$E2E_TMP/events"
"$bin" import "$E2E_TMP/second.json" >"$E2E_TMP/out"
grep -qx 'Imported 0 clips (3 already present, 0 new tags)' "$E2E_TMP/out" || e2e_fail "$(cat "$E2E_TMP/out")"
expect_refusal "$E2E_TMP/future.json" 'newer Tessarin'
mkdir -p "$E2E_TMP/folder.json"
expect_refusal "$E2E_TMP/folder.json" 'cannot read .*folder.json: Is a directory'
e2e_http -f -X POST http://127.0.0.1:8001/focus >/dev/null
e2e_wait_for 10 grep -q focus_gui "$E2E_TMP/events"
[ "$(grep -c '"event":"clips_imported"' "$E2E_TMP/events")" = 1 ] || e2e_fail "$(cat "$E2E_TMP/events")"
! grep -q clip_created "$E2E_TMP/events" || e2e_fail "imported clips were announced as captures"
e2e_http -f http://127.0.0.1:8001/clips/ | grep -q '"second"' || e2e_fail "the service does not list the import"

# Export and backup while it runs.
"$bin" export "$E2E_TMP/all.json" 2>"$E2E_TMP/err" || e2e_fail "export failed: $(cat "$E2E_TMP/err")"
[ "$(stat -c %a "$E2E_TMP/all.json")" = 600 ] || e2e_fail "export is not 0600"
python3 - "$E2E_TMP/all.json" <<'PY' || e2e_fail "unexpected export"
import json, sys
doc = json.load(open(sys.argv[1]))
assert doc["format"] == "tessarin-export" and doc["version"] == 1, doc
assert len(doc["clips"]) == 6 and doc["last_tag"] == "Imported", doc
third = [c for c in doc["clips"] if c["uid"] == "second-c"][0]
assert [v["content"] for v in third["versions"]] == ["old", "delta"], third
PY
"$bin" export --format markdown >"$E2E_TMP/all.md" || e2e_fail "Markdown export failed"
grep -qx '## Imported' "$E2E_TMP/all.md" || e2e_fail "no tag section"
grep -qx '````' "$E2E_TMP/all.md" || e2e_fail "no fence longer than the content's backticks"
"$bin" backup "$E2E_TMP/copy.db" >"$E2E_TMP/out" || e2e_fail "backup failed"
[ "$(sqlite3 "$E2E_TMP/copy.db" 'PRAGMA integrity_check')" = ok ] || e2e_fail "backup is damaged"
[ "$(sqlite3 "$E2E_TMP/copy.db" 'SELECT count(*) FROM clips')" = 6 ] || e2e_fail "backup misses clips"

kill -INT $app
wait $app || e2e_fail "Tessarin ended with $?"
# The commands print nothing on Tessarin's own output.
grep -v '^Tessarin agent running' "$E2E_TMP/app.out" | grep -qv '^\[Tessarin\]\|^$' && e2e_fail "stray output: $(cat "$E2E_TMP/app.out")"
echo "PASS"

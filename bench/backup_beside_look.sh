#!/bin/bash
# A backup tool beside the look beside the saves: a store of 2,000 matches
# whose match id index lacks two rows, vouched for by a `-looked` record
# counting 9 opens (the look comes 60 s after the start). From 50 s to
# 90 s another program holds a read of the store (as a backup tool reading
# it through SQLite does), and at 62 s the store, its log and its record are
# copied with cp (a file-level backup), then put in a home of their own and
# started there. The program is ended with SIGTERM at 100 s. Prints what
# the run said of the store, the record after, the integrity of the store
# and whether the copy's start trusted its record.
#
#   bench/backup_beside_look.sh <build dir>   (WORK=/tmp/backup_beside_look)
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/backup_beside_look}
rm -rf "$work"; mkdir -p "$work/home/Documents" "$work/copy/Documents"
"$build/bench/keep_aside_probe" sound "$work/seed" 2000 > /dev/null || exit 1
python3 "$here/match_index_lacking.py" "$work/seed/database.sqlite" 1001 1041 > /dev/null || exit 1
store="$work/home/Documents/database.sqlite"
cp "$work/seed/database.sqlite" "$store"
python3 "$here/looked_record.py" "$store" 9
PLATFORM_HOME="$work/home" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/run.log" &
pid=$!
sleep 50
python3 -c "
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute('BEGIN'); db.execute('SELECT count(*) FROM Match').fetchone(); time.sleep(40); db.execute('COMMIT')
" "$store" &
reader=$!
sleep 12
cp -a "$store" "$store-wal" "$store-looked" "$work/copy/Documents/" 2> /dev/null
wait $reader
sleep 10
kill -TERM $pid; wait $pid; status=$?
echo "run: exit $status; said of the store:"
grep 'PersistentStoreCoordinator\|DataRepository' "$work/run.log" | cut -c1-260 | sed 's/^/    /'
echo "record after: $(sed -n 2p "$store-looked" 2>/dev/null || echo none); check: $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check').fetchone()[0][:60])" "$store")"
PLATFORM_HOME="$work/copy" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/copy.log" &
pid=$!; sleep 8; kill -TERM $pid; wait $pid; status=$?
echo "the copy: exit $status; rebuilt at its start: $(grep -c 'rebuilt from the tables' "$work/copy.log"); check: $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check').fetchone()[0][:60])" "$work/copy/Documents/database.sqlite")"

#!/bin/bash
# A full disk when the look beside the saves finds an index lacking rows: a
# home on a tmpfs of 8 MB (root: mount), a store of 2,000 matches whose match
# id index lacks two rows, a record counting 9 opens; the disk filled once
# the program has started (dd until ENOSPC), so the rebuild after the look
# at 60 s cannot write; the program ended with SIGTERM at 75 s. Then the
# filler removed and a run of 10 s. Prints what each run said, the record
# and the integrity check.
#
#   bench/full_disk_beside_look.sh <build dir>   (WORK=/tmp/full_disk_beside_look)
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/full_disk_beside_look}
mkdir -p "$work/mnt"; umount "$work/mnt" 2> /dev/null
mount -t tmpfs -o size=8m tmpfs "$work/mnt" || exit 1
trap 'umount "$work/mnt"' EXIT
"$build/bench/keep_aside_probe" sound "$work/seed" 2000 > /dev/null 2>&1 || true
[ -f "$work/seed/database.sqlite" ] || exit 1
python3 "$here/match_index_lacking.py" "$work/seed/database.sqlite" 1001 1041 > /dev/null || exit 1
home="$work/mnt/home"; store="$home/Documents/database.sqlite"
mkdir -p "$home/Documents"; cp "$work/seed/database.sqlite" "$store"
python3 "$here/looked_record.py" "$store" 9
PLATFORM_HOME="$home" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/full.log" &
pid=$!; sleep 15
dd if=/dev/zero of="$work/mnt/filler" bs=4k status=none 2> /dev/null
sleep 60; kill -TERM $pid; wait $pid; status=$?
echo "full: exit $status; record: $(sed -n 2p "$store-looked" 2>/dev/null || echo none); said:"
grep 'PersistentStoreCoordinator\|DataRepository' "$work/full.log" | cut -c1-300 | sed 's/^/    /'
rm -f "$work/mnt/filler"
PLATFORM_HOME="$home" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/after.log" &
pid=$!; sleep 10; kill -TERM $pid; wait $pid; status=$?
echo "after: exit $status; rebuilt: $(grep -c 'rebuilt from the tables' "$work/after.log"); check: $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check').fetchone()[0][:60])" "$store"); record: $(sed -n 2p "$store-looked" 2>/dev/null || echo none)"

#!/bin/bash
# SIGKILL while the store's connection acts on what the look beside the
# saves found (look_beside_quit.sh's store: 100,000 matches, the match id
# index lacking two rows, a record counting 9 opens, a slow disk), at each
# of the given seconds after the start; then a run of 15 s without the
# slow disk. Prints whether that run looked (rebuilt), the rows of the
# matches, the record and SQLite's integrity check.
#
#   bench/look_beside_kill.sh <build dir> [seconds ...]   (WORK=/tmp/look_beside_quit: its seed is reused)
set -u
build=$(cd "$1" && pwd)
shift
seconds=("${@:-75}")
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/look_beside_quit}
[ -f "$work/seed/database.sqlite" ] || { echo "run look_beside_quit.sh first (its seed)"; exit 1; }
for t in "${seconds[@]}"; do
  home="$work/kill-$t"; store="$home/Documents/database.sqlite"
  rm -rf "$home"; mkdir -p "$home/Documents"; cp "$work/seed/database.sqlite" "$home/Documents/"
  python3 "$here/looked_record.py" "$store" 9
  PLATFORM_HOME="$home" LD_PRELOAD="$work/slow_store_reads.so" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/kill-$t.log" &
  pid=$!; sleep "$t"; kill -KILL $pid; wait $pid 2> /dev/null
  PLATFORM_HOME="$home" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/kill-$t-next.log" &
  pid=$!; sleep 15; kill -TERM $pid; wait $pid; status=$?
  echo "killed at $t s: next run exit $status, rebuilt: $(grep -c 'rebuilt from the tables' "$work/kill-$t-next.log"), kept aside said: $(grep -ci 'kept aside\|set aside' "$work/kill-$t-next.log"), matches: $(python3 -c "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); print(d.execute('SELECT count(*) FROM Match NOT INDEXED').fetchone()[0], d.execute('PRAGMA integrity_check').fetchone()[0][:40])" "$store"), record: $(sed -n 2p "$store-looked" 2>/dev/null || echo none)"
done

#!/bin/bash
# Starts of the application program that each last less than the minute
# after which a start due for it looks at a store its record vouches for
# beside the saves (decision 372): a store whose match id index lacks two
# rows, vouched for by a `-looked` record counting 9 opens, then RUNS runs
# of the application program each ended with SIGTERM (or SIGKILL with
# SIGNAL=KILL) SECONDS after its start. After each run prints the record's
# second line and SQLite's integrity check of the store (whether the index
# was rebuilt).
#
#   bench/short_sessions.sh <build dir>   (WORK=/tmp/short_sessions RUNS=12 SECONDS_RUN=20 MATCHES=2000)
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/short_sessions}
runs=${RUNS:-12}
secs=${SECONDS_RUN:-20}
sig=${SIGNAL:-TERM}
matches=${MATCHES:-2000}
home="$work/home"
rm -rf "$work"
mkdir -p "$home/Documents"
"$build/bench/keep_aside_probe" sound "$work/seed" "$matches" > /dev/null || exit 1
python3 "$here/match_index_lacking.py" "$work/seed/database.sqlite" 1001 1041 > /dev/null || exit 1
cp "$work/seed/database.sqlite" "$home/Documents/"
python3 "$here/looked_record.py" "$home/Documents/database.sqlite" 9
store="$home/Documents/database.sqlite"
for r in $(seq 1 "$runs"); do
  PLATFORM_HOME="$home" "$build/bench/sportscast_app_turn" > "$work/run-$r.out" 2> "$work/run-$r.log" &
  pid=$!
  sleep "$secs"
  kill -"$sig" "$pid"
  wait "$pid"
  status=$?
  check=$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check').fetchone()[0][:60])" "$store")
  echo "run $r: exit $status, record: $(sed -n 2p "$store-looked" 2> /dev/null || echo none), check: $check, rebuilt said: $(grep -c 'rebuilt from the tables' "$work/run-$r.log")"
done

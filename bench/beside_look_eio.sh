#!/bin/bash
# A bad sector under a store its record vouches for: a whole store (2,000
# matches), a `-looked` record counting 9 opens, one leaf page of the team
# id index failing with EIO on every read (failing_page_reads.c), RUNS runs
# of the application program of SECONDS_RUN each (90: past the look beside
# the saves at 60 s), ended with SIGTERM. Prints per run: the times the page
# was read (seconds after the start), the lines of the log that name the
# look or the page, and the record's second line.
#
#   bench/beside_look_eio.sh <build dir>   (WORK=/tmp/beside_look_eio RUNS=2 SECONDS_RUN=90 PAGE=38)
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/beside_look_eio}
runs=${RUNS:-2}; secs=${SECONDS_RUN:-90}; page=${PAGE:-38}
rm -rf "$work"; mkdir -p "$work/home/Documents"
cc -shared -fPIC -O2 -o "$work/failing_page_reads.so" "$here/failing_page_reads.c" -ldl || exit 1
"$build/bench/keep_aside_probe" sound "$work/seed" 2000 > /dev/null || exit 1
store="$work/home/Documents/database.sqlite"
cp "$work/seed/database.sqlite" "$store"
python3 "$here/looked_record.py" "$store" 9
for r in $(seq 1 "$runs"); do
  start=$(awk '{print $1}' /proc/uptime)
  FAILING_READ_OFFSET=$(( (page - 1) * 4096 + 100 )) FAILING_READ_LOG="$work/reads-$r" LD_PRELOAD="$work/failing_page_reads.so" \
    PLATFORM_HOME="$work/home" "$build/bench/sportscast_app_turn" > "$work/run-$r.out" 2> "$work/run-$r.log" &
  pid=$!; sleep "$secs"; kill -TERM $pid; wait $pid; status=$?
  t0=$(grep -m1 '^first turn' "$work/run-$r.log" | awk '{print $3}')
  echo "run $r: exit $status; page read at: $(awk -v t="$t0" '{printf "%.0f ", $1 - t}' "$work/reads-$r" 2>/dev/null); record: $(sed -n 2p "$store-looked" 2>/dev/null || echo none)"
  grep -i "look\|input/output\|disk I/O\|could not be read" "$work/run-$r.log" | cut -c1-300 | sed 's/^/    /'
done

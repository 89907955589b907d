#!/bin/bash
# The application quit while the store's own connection acts on what the
# look beside the saves found, run by hand: a store of N matches (100,000)
# whose match id index lacks two rows, vouched for by a `-looked` record
# counting 9 opens (so the look beside the saves comes 60 s after the start),
# on a slow disk (slow_store_reads.c, 200 us a read), the program ended with
# SIGTERM at each of the given seconds after its start (75 by default: the
# look beside the saves ends at about 72 s there, and the store's connection
# looks again and rebuilds the index until about 90 s). Prints each run's
# exit status and how long the quit took; the logs are kept in the work
# folder.
#
#   bench/look_beside_quit.sh <build dir> [seconds ...]
#   (WORK=/tmp/look_beside_quit MATCHES=100000)
set -u
build=$(cd "$1" && pwd)
shift
seconds=("${@:-75}")
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/look_beside_quit}
matches=${MATCHES:-100000}
mkdir -p "$work"
cc -shared -fPIC -O2 -o "$work/slow_store_reads.so" "$here/slow_store_reads.c" -ldl || exit 1
if [ ! -f "$work/seed/database.sqlite" ]; then
  rm -rf "$work/seed"
  "$build/bench/keep_aside_probe" sound "$work/seed" "$matches" > /dev/null || exit 1
  python3 "$here/match_index_lacking.py" "$work/seed/database.sqlite" 1001 1041 > /dev/null || exit 1
fi
for t in "${seconds[@]}"; do
  home="$work/home-$t"
  rm -rf "$home"
  mkdir -p "$home/Documents"
  cp "$work/seed/database.sqlite" "$home/Documents/"
  python3 "$here/looked_record.py" "$home/Documents/database.sqlite" 9
  PLATFORM_HOME="$home" LD_PRELOAD="$work/slow_store_reads.so" "$build/bench/sportscast_app_turn" \
    > "$work/run-$t.out" 2> "$work/run-$t.log" &
  pid=$!
  sleep "$t"
  quit=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  took=$(echo "$(date +%s.%N) - $quit" | bc)
  echo "quit at $t s: exit status $status, the quit took $took s; the record: $(tail -n 1 "$home/Documents/database.sqlite-looked" 2> /dev/null)"
done

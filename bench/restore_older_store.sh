#!/bin/bash
# An older store put back by a backup tool beside a newer `-looked` record:
# a home run once to its close (the record written), a copy of the store
# whose match id index lacks two rows put back over it by each tool given
# (cp -a; dd in place over the same inode with its modified time put back by touch -r; tar), the newer record left in place; the next start
# must not trust the record (the file's change time is new) and rebuilds
# the index at its own look. Prints, per tool, whether the record was
# trusted and whether the index was rebuilt within the first seconds.
#
#   bench/restore_older_store.sh <build dir>   (WORK=/tmp/restore_older_store)
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/restore_older_store}
rm -rf "$work"; mkdir -p "$work"
"$build/bench/keep_aside_probe" sound "$work/seed" 2000 > /dev/null || exit 1
cp "$work/seed/database.sqlite" "$work/older.sqlite"
python3 "$here/match_index_lacking.py" "$work/older.sqlite" 1001 1041 > /dev/null || exit 1
touch -d '2 days ago' "$work/older.sqlite"
for tool in cp dd tar; do
  home="$work/home-$tool"; store="$home/Documents/database.sqlite"
  mkdir -p "$home/Documents"; cp "$work/seed/database.sqlite" "$store"
  run() { PLATFORM_HOME="$home" "$build/bench/sportscast_app_turn" > "$work/$tool-$1.out" 2> "$work/$tool-$1.log" & local pid=$!; sleep "$2"; kill -TERM $pid; wait $pid; }
  run first 8
  python3 "$here/looked_record.py" "$store" 0   # the record: vouched, newer than the copy put back
  case $tool in
    cp) cp -a "$work/older.sqlite" "$store" ;;
    dd) touch -r "$store" "$work/stamp"; dd if="$work/older.sqlite" of="$store" conv=notrunc status=none; touch -r "$work/stamp" "$store" ;;
    tar) (cd "$work" && tar cf older.tar older.sqlite && mkdir -p x && tar xf older.tar -C x && mv x/older.sqlite "$store") ;;
  esac
  run second 8
  echo "$tool: rebuilt at the start: $(grep -c 'rebuilt from the tables' "$work/$tool-second.log"), check after: $(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA integrity_check').fetchone()[0][:50])" "$store"), record: $(sed -n 2p "$store-looked" 2>/dev/null || echo none)"
done

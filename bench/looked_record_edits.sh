#!/bin/bash
# A store's `-looked` record edited by hand or cut, over a store whose match
# id index lacks two rows: for each shape of the record, a run of the
# application program of 8 s ended with SIGTERM. A record that does not
# vouch must leave the index to the start's look (rebuilt, said); the
# program must start and end (exit 0) whatever the record holds.
#
#   bench/looked_record_edits.sh <build dir>   (WORK=/tmp/looked_record_edits)
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/looked_record_edits}
rm -rf "$work"; mkdir -p "$work"
"$build/bench/keep_aside_probe" sound "$work/seed" 2000 > /dev/null || exit 1
python3 "$here/match_index_lacking.py" "$work/seed/database.sqlite" 1001 1041 > /dev/null || exit 1
shapes=(valid-3 crlf spaces seven-digits negative cut-first-line empty directory dev-zero fifo huge ten two-counts no-newline)
for shape in "${shapes[@]}"; do
  home="$work/$shape"; store="$home/Documents/database.sqlite"; rec="$store-looked"
  mkdir -p "$home/Documents"; cp "$work/seed/database.sqlite" "$store"
  python3 "$here/looked_record.py" "$store" 3
  first=$(head -n 1 "$rec")
  case $shape in
    valid-3) ;;
    crlf) sed -i 's/$/\r/' "$rec" ;;
    spaces) printf '%s\nopens since:  3\n' "$first" > "$rec" ;;
    seven-digits) printf '%s\nopens since: 0000003\n' "$first" > "$rec" ;;
    negative) printf '%s\nopens since: -3\n' "$first" > "$rec" ;;
    cut-first-line) printf '%s' "${first:0:40}" > "$rec" ;;
    empty) : > "$rec" ;;
    directory) rm "$rec"; mkdir "$rec" ;;
    dev-zero) rm "$rec"; ln -s /dev/zero "$rec" ;;
    fifo) rm "$rec"; mkfifo "$rec" ;;
    huge) { cat "$rec"; head -c 1000000 /dev/urandom; } > "$rec.x"; mv "$rec.x" "$rec" ;;
    ten) printf '%s\nopens since: 10\n' "$first" > "$rec" ;;
    two-counts) printf '%s\nopens since: 3\nopens since: 3\n' "$first" > "$rec" ;;
    no-newline) printf '%s\nopens since: 3' "$first" > "$rec" ;;
  esac
  PLATFORM_HOME="$home" timeout -s KILL 30 "$build/bench/sportscast_app_turn" > "$work/$shape.out" 2> "$work/$shape.log" &
  pid=$!; sleep 8; kill -TERM $pid 2>/dev/null; wait $pid; status=$?
  echo "$shape: exit $status, first turn: $(grep -c '^first turn' "$work/$shape.log"), rebuilt at the start: $(grep -c 'rebuilt from the tables' "$work/$shape.log"), record after: $( [ -f "$rec" ] && sed -n 2p "$rec" | cut -c1-30 || echo "not a file")"
done

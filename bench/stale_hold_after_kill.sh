#!/bin/bash
# A copy of the application program killed (SIGKILL) at a random moment of
# its first 20 s, then a second copy started on the same home: it must take
# the home (its lock and host guard went with the killed process) and start
# (first turn, no "in use" refusal). RUNS times (3).
#
#   bench/stale_hold_after_kill.sh <build dir>   (WORK=/tmp/stale_hold_after_kill RUNS=3)
set -u
build=$(cd "$1" && pwd)
work=${WORK:-/tmp/stale_hold_after_kill}
runs=${RUNS:-3}
rm -rf "$work"; mkdir -p "$work/home"
for r in $(seq 1 "$runs"); do
  PLATFORM_HOME="$work/home" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/first-$r.log" &
  pid=$!; at=$(( RANDOM % 20 + 1 )); sleep "$at"; kill -KILL $pid; wait $pid 2>/dev/null
  PLATFORM_HOME="$work/home" "$build/bench/sportscast_app_turn" > /dev/null 2> "$work/second-$r.log" &
  pid=$!; sleep 6
  if kill -0 $pid 2>/dev/null; then kill -TERM $pid; wait $pid; status=$?; else wait $pid; status=$?; fi
  echo "run $r: killed at $at s; the next copy: exit $status, first turn: $(grep -c '^first turn' "$work/second-$r.log"), refused: $(grep -c 'in use' "$work/second-$r.log")"
done

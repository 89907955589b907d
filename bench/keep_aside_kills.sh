#!/usr/bin/env bash
# The store's keep-aside killed at each of its file calls: a store of 400
# matches, 10 subscribed, whose news table's page is zeroed
# (keep_aside_probe seed), is started (keep_aside_probe start: the look finds
# the damage, the store is kept aside) with the process killed before its
# n-th link, unlink, rename or sync call (bench/kill_at_call.c), for every n
# the start makes; then two starts without a kill. Prints, for each n, the
# subscriptions the next two starts find, and the count of kills after which
# both found all ten.
#
#   bench/keep_aside_kills.sh <build dir with keep_aside_probe> [work folder]
set -euo pipefail
build=${1:?build dir}
work=${2:-$(mktemp -d)}
mkdir -p "$work"
probe="$build/bench/keep_aside_probe"
here=$(cd "$(dirname "$0")" && pwd)
cc -O2 -shared -fPIC -o "$work/kill_at_call.so" "$here/kill_at_call.c" -ldl
rm -rf "$work/seeded" && mkdir -p "$work/seeded"
"$probe" seed "$work/seeded" 2>/dev/null
fresh() { rm -rf "$work/run" && cp -a "$work/seeded" "$work/run"; }
fresh
LD_PRELOAD="$work/kill_at_call.so" KILL_COUNT_FILE="$work/count" "$probe" start "$work/run" >/dev/null 2>&1
calls=$(cat "$work/count")
echo "calls of a start that is not killed: $calls"
whole=0
for n in $(seq 1 "$calls"); do
  fresh
  (LD_PRELOAD="$work/kill_at_call.so" KILL_AT_CALL=$n "$probe" start "$work/run" >/dev/null 2>&1 || true) 2>/dev/null
  next=$("$probe" start "$work/run" 2>/dev/null | awk '{print $2}') || true
  after=$("$probe" start "$work/run" 2>/dev/null | awk '{print $2}') || true
  echo "killed at call $n: next start $next subscribed, the start after $after"
  [ "$next" = 10 ] && [ "$after" = 10 ] && whole=$((whole + 1))
done
echo "every subscription at the next two starts: $whole of $calls"

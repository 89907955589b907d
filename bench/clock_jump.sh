#!/usr/bin/env bash
# What a wall clock set while the application runs does to its timers,
# measured without setting the machine's clock (every other program on the
# machine would see that): bench/clock_shift.cpp, loaded with LD_PRELOAD,
# moves what one program reads of the wall clock a few seconds after its
# start. Prints one row per shift: the ticks a repeating 0.5 s platform
# timer counts in 27 s (54 when the clock changes nothing), and with --walk
# the time `sportscast_app --walk 1` takes through scripts/app.
#
#   bench/clock_jump.sh            the timer: no shift, back 120 s, back and
#                                  forward an hour, 3 s in
#   bench/clock_jump.sh --walk     also the walk: no shift, back 120 s 4 s in
#
# Builds in build/bench (Release, -DBUILD_BENCH=ON) the way scripts/test
# builds; JOBS=N limits the parallel compiles.
set -euo pipefail

walk=0
[ "${1:-}" = "--walk" ] && walk=1
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
log="$build/clock-jump-build.log"
# shellcheck source=SCRIPTDIR/../scripts/lib/build.bash
. "$root/scripts/lib/build.bash"

build_configure "$build" "$log" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON
build_targets "$build" "$log" "the clock shift and the timer" clock_shift timer_ticks
shim="$build/bench/libclock_shift.so"

for shift in "" "3:-120" "3:-3600" "3:3600"; do
  printf '%-10s ' "${shift:-none}"
  CLOCK_SHIFT="$shift" LD_PRELOAD="$shim" "$build/bench/timer_ticks" 0.5 27
done

[ "$walk" = 1 ] || exit 0
times=$(mktemp)
trap 'rm -f "$times"' EXIT
for shift in "" "4:-120"; do
  APP_DWELL=1 APP_WRAPPER="/usr/bin/time -f %e -o $times env CLOCK_SHIFT=$shift LD_PRELOAD=$shim" \
    "$root/scripts/app" >/dev/null
  printf '%-10s walk %s s\n' "${shift:-none}" "$(tail -1 "$times")"
done

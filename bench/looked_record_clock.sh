#!/bin/bash
# The wall clock set back or forward while the application program runs
# (libclock_shift.so), over a whole store its `-looked` record vouches for
# (3 opens since its look): each run of 10 s is ended with SIGTERM and the
# record read after it. A clock set back must not leave a record that names
# the file wrongly (a lost record only costs the next start its look); a
# clock set forward a week must not bring the look beside the saves (it
# counts running time, on the boot clock).
#
#   bench/looked_record_clock.sh <build dir>   (WORK=/tmp/looked_record_clock)
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=${WORK:-/tmp/looked_record_clock}
rm -rf "$work"; mkdir -p "$work"
"$build/bench/keep_aside_probe" sound "$work/seed" 2000 > /dev/null || exit 1
for shift in 3:-3600 3:-1 3:+604800 8:-3600 none; do
  home="$work/home$shift"; store="$home/Documents/database.sqlite"
  mkdir -p "$home/Documents"; cp "$work/seed/database.sqlite" "$store"
  python3 "$here/looked_record.py" "$store" 3
  if [ "$shift" = none ]; then pre=(); else pre=(env "CLOCK_SHIFT=$shift" "LD_PRELOAD=$build/bench/libclock_shift.so"); fi
  PLATFORM_HOME="$home" "${pre[@]}" "$build/bench/sportscast_app_turn" > "$work/run.out" 2> "$work/run$shift.log" &
  pid=$!; sleep 10; kill -TERM $pid; wait $pid; status=$?
  echo "shift $shift: exit $status, record: $(sed -n 2p "$store-looked" 2>/dev/null || echo none), trusted-as-named: $(python3 - "$store" <<'PY'
import os, sys
p = sys.argv[1]
try:
    first = open(p + "-looked").readline().split()
except OSError:
    print("-"); sys.exit()
s = os.stat(p)
print(first[-1] == str(s.st_ctime_ns) and first[-3] == str(s.st_mtime_ns) and first[7] == str(s.st_size))
PY
), store look lines: $(grep -c "PersistentStoreCoordinator" "$work/run$shift.log")"
done

#!/usr/bin/env bash
# On-demand playback through the engine against nginx, in one run, as
# ratios: the time from "/play" to the first segment byte against fetching
# the same playlist and segment from nginx directly, and stored segments
# served by the engine against nginx serving the files (1 and 8
# connections). See bench/vod_play_bench.cpp.
#
#   bench/vod_vs_nginx.sh [--segment-kib N] [benchmark options ...]
#
# Installs nginx with apt-get when it is missing and builds the program in
# build/bench (Release, -DBUILD_BENCH=ON) the way scripts/test builds: in
# batches, with the compile cache, each step shown as it is built and the
# compiler's words when the build fails; JOBS=N limits the parallel
# compiles. Each benchmark runs three times, the runs of engine and
# nginx interleaved at random, and the ratios use the medians. Options after
# the script's own go to the program, for example --benchmark_repetitions=5,
# --benchmark_min_time=2 or --pin (see bench/vod_play_bench.cpp).
set -euo pipefail

segment_kib=2048
while [ $# -gt 0 ]; do
  case "$1" in
    --segment-kib) segment_kib="$2"; shift 2 ;;
    *) break ;;
  esac
done
repetitions=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true)
for option in "$@"; do
  case "$option" in --benchmark_repetitions=*) repetitions=(--benchmark_enable_random_interleaving=true) ;; esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
# shellcheck source=SCRIPTDIR/../scripts/lib/build.bash
. "$root/scripts/lib/build.bash"

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends nginx
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

build_configure "$build" "$build/configure.log" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON
build_targets "$build" "$build/bench-build.log" "the benchmark" vod_play_bench

exec "$build/bench/vod_play_bench" --nginx="$nginx_bin" --segment-kib="$segment_kib" "${repetitions[@]}" "$@"

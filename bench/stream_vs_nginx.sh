#!/usr/bin/env bash
# The real-time stream relay against nginx's RTMP module, in one run, as
# ratios of CPU time per MiB delivered: the engine relaying one stream to 1
# and 4 FLV clients against nginx serving the same stream to 1 and 4 RTMP
# clients. See bench/stream_relay_bench.cpp.
#
#   bench/stream_vs_nginx.sh [--window=N]
#
# Installs nginx, its RTMP module, ffmpeg and curl with apt-get when they are
# missing and builds the program in build/bench (Release, -DBUILD_BENCH=ON)
# the way scripts/test builds: in batches, with the compile cache, each step
# shown as it is built and the compiler's words when the build fails; JOBS=N
# limits the parallel compiles.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
# shellcheck source=SCRIPTDIR/../scripts/lib/build.bash
. "$root/scripts/lib/build.bash"

missing=()
{ command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; } || missing+=(nginx)
[ -e /usr/lib/nginx/modules/ngx_rtmp_module.so ] || missing+=(libnginx-mod-rtmp)
command -v ffmpeg >/dev/null 2>&1 || missing+=(ffmpeg)
command -v curl >/dev/null 2>&1 || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_configure "$build" "$build/configure.log" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON
build_targets "$build" "$build/bench-build.log" "the benchmark" stream_relay_bench

exec "$build/bench/stream_relay_bench" "$@"

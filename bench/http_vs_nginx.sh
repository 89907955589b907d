#!/usr/bin/env bash
# The engine's HTTP server against nginx, in one run, as ratios.
#
# Both serve the same two bodies on 127.0.0.1: a 4 MiB one and a 100-byte
# one. The engine answers from memory on its single event-loop thread; nginx
# runs one worker with sendfile on and serves the same bytes from files. wrk
# loads each with 1, 8 and 32 connections, both servers in the same
# keep-alive mode (on: up to 100 requests per connection on both sides; off:
# one request per connection). The table gives requests per second and
# MiB/s of each and the engine/nginx ratio. Each cell runs both servers in
# turn --repeat times and keeps the median run of each, which evens out
# other load on the machine.
#
# With four or more processors both servers run pinned to the last two (the
# last one on fewer than six) and wrk to the first four of the others
# (taskset), so server and load generator do not take each other's
# processors; --no-pin leaves the placement to the system.
#
#   bench/http_vs_nginx.sh [--duration SECONDS] [--repeat N] [--modes "on off"]
#                          [--server PATH] [--no-pin]
#
# Installs nginx and wrk with apt-get when they are missing, and builds the
# load target in build/bench (Release, -DBUILD_BENCH=ON) unless --server
# names a built one, the way scripts/test builds: in batches, with the
# compile cache, each step shown as it is built and the compiler's words
# when the build fails; JOBS=N limits the parallel compiles.
set -euo pipefail

duration=3
repeat=3
modes="on off"
server=""
pin=1
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --server) server="$2"; shift 2 ;;
    --modes) modes="$2"; shift 2 ;;
    --no-pin) pin=0; shift ;;
    *) echo "usage: $0 [--duration SECONDS] [--repeat N] [--modes \"on off\"] [--server PATH] [--no-pin]" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"

need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

if [ -z "$server" ]; then
  # shellcheck source=SCRIPTDIR/../scripts/lib/build.bash
  . "$root/scripts/lib/build.bash"
  build_configure "$build" "$build/configure.log" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON
  build_targets "$build" "$build/bench-build.log" "the benchmark's server" http_bench_server
  server="$build/bench/http_bench_server"
fi

work="$(mktemp -d)"
engine_pid=""
nginx_pid=""
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"
mkdir -p "$work/www" "$work/nginx"
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/www/big"
head -c 100 /dev/urandom > "$work/www/small"
chmod 644 "$work/www/big" "$work/www/small"
chmod 755 "$work/www"

# Processor sets for the servers and for wrk (empty: no pinning).
server_cpus=""
client_cpus=""
cpus=$(nproc)
if [ "$pin" = 1 ] && [ "$cpus" -ge 4 ] && command -v taskset >/dev/null 2>&1; then
  servers=1
  [ "$cpus" -ge 6 ] && servers=2
  server_cpus="$((cpus - servers))-$((cpus - 1))"
  last_client=$((cpus - servers - 1))
  client_cpus="0-$((last_client < 3 ? last_client : 3))"
fi
# Runs in place of the (background or pipeline) subshell that calls it, so
# that $! is the command's own process id.
on_cpus() {  # cpus command...
  local set="$1"
  shift
  if [ -n "$set" ]; then exec taskset -c "$set" "$@"; else exec "$@"; fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_engine() {  # keep-alive 0|1
  on_cpus "$server_cpus" "$server" --big "$work/www/big" --small "$work/www/small" --keep-alive "$1" \
    --max-requests 100 > "$work/engine.out" 2>&1 &
  engine_pid=$!
  for _ in $(seq 100); do
    grep -q '^port ' "$work/engine.out" 2>/dev/null && break
    sleep 0.05
  done
  engine_port="$(awk '/^port /{print $2}' "$work/engine.out")"
  [ -n "$engine_port" ] || { echo "engine server did not start" >&2; cat "$work/engine.out" >&2; exit 1; }
}

start_nginx() {  # keep-alive 0|1
  nginx_port="$(free_port)"
  local keepalive="keepalive_timeout 75s; keepalive_requests 100;"
  [ "$1" = "0" ] && keepalive="keepalive_timeout 0;"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat > "$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  $keepalive
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
  on_cpus "$server_cpus" "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/small" && break
    sleep 0.05
  done
}

stop_servers() {
  kill "$engine_pid" "$nginx_pid" 2>/dev/null || true
  wait "$engine_pid" "$nginx_pid" 2>/dev/null || true
  engine_pid=""
  nginx_pid=""
}

# wrk's "Requests/sec" for a URL: run connections
requests_per_second() {
  local url="$1" connections="$2" keepalive="$3"
  local threads=$(( connections < 4 ? connections : 4 ))
  local header=()
  [ "$keepalive" = "0" ] && header=(-H "Connection: close")
  on_cpus "$client_cpus" wrk -t "$threads" -c "$connections" -d "${duration}s" "${header[@]}" "$url" 2>&1 |
    awk '/^Requests\/sec:/{print $2}'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : 0) }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors);" \
  "servers on ${server_cpus:-any processor}, wrk on ${client_cpus:-any processor}; median of $repeat runs of ${duration}s"
printf '%-6s %-7s %5s %14s %14s %12s %12s %7s\n' \
  "mode" "body" "conns" "engine req/s" "nginx req/s" "engine MiB/s" "nginx MiB/s" "ratio"
for mode in $modes; do
  keepalive=1
  [ "$mode" = "off" ] && keepalive=0
  start_engine "$keepalive"
  start_nginx "$keepalive"
  for body in big small; do
    bytes=$(stat -c %s "$work/www/$body")
    for connections in 1 8 32; do
      engine_runs=()
      nginx_runs=()
      for _ in $(seq "$repeat"); do
        engine_runs+=("$(requests_per_second "http://127.0.0.1:$engine_port/$body" "$connections" "$keepalive")")
        nginx_runs+=("$(requests_per_second "http://127.0.0.1:$nginx_port/$body" "$connections" "$keepalive")")
      done
      engine=$(median "${engine_runs[@]}")
      nginx=$(median "${nginx_runs[@]}")
      awk -v m="$mode" -v b="$body" -v c="$connections" -v e="${engine:-0}" -v n="${nginx:-0}" -v s="$bytes" \
        'BEGIN { printf "%-6s %-7s %5d %14.0f %14.0f %12.1f %12.1f %6.2fx\n", m, (b=="big"?"4MiB":"100B"), c, e, n,
                 e*s/1048576, n*s/1048576, (n>0?e/n:0) }'
    done
  done
  stop_servers
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Goal: at least 1.00x in every cell."

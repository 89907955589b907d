# The build setup scripts/test, scripts/run, scripts/app and the benchmark
# scripts share: the compile cache, the CMake configuration (Ninja, sources
# compiled in batches) and, for the scripts that build quietly, a build that
# shows each step as it happens. Sourced with $root set to the source tree:
#
#   build_configure <build dir> <log> <cmake options...>
#   build_targets <build dir> <log> <what is built> <targets...>
#
# They print what went wrong and exit when a step fails; a Ctrl-C during the
# build says "interrupted" and exits with status 130. JOBS limits the
# parallel compiles (default: the number of processors). Messages begin with
# the calling script's name (scripts/test, bench/vod_vs_nginx.sh).

build_me=$(realpath --relative-to="$root" "$0" 2>/dev/null || basename "$0")

# Compile results are shared by every clone on this machine: paths under the
# clone are hashed relative to it, and the working directory is left out of
# the hash, so a fresh clone of a commit that was built elsewhere reuses it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
build_jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

# The failed step and what the compiler said of it, else the log's end.
build_failed() {
  local log=$1 message=$2
  if [ -f "$log" ]; then
    if grep -q '^FAILED: ' "$log"; then
      sed -n '/^FAILED: /,$p' "$log" | head -80 >&2
    else
      tail -40 "$log" >&2
    fi
  fi
  echo "$build_me: $message (log: $log)" >&2
  exit 1
}

build_interrupted() {
  printf '\n%s: interrupted\n' "$build_me" >&2
  exit 130
}

# Configures the build directory with the options here (batches unless the
# caller's say -DUNITY=OFF) and the caller's, the output going to the log;
# nothing to do when it was configured with the same options before (the
# build itself reruns CMake when a CMakeLists.txt changed).
build_configure() {
  local dir=$1 log=$2 options batches=-DUNITY=ON
  shift 2
  [[ " $* " == *" -DUNITY="* ]] && batches=
  options="-G Ninja $batches $*"
  if [ -f "$dir/build.ninja" ] && [ "$(cat "$dir/configure-options" 2>/dev/null)" = "$options" ]; then return 0; fi
  mkdir -p "$dir"
  rm -f "$dir/configure-options"
  trap build_interrupted INT
  cmake -S "$root" -B "$dir" -G Ninja $batches "$@" >"$log" 2>&1 \
    || build_failed "$log" "configuring the build failed"
  trap - INT
  echo "$options" >"$dir/configure-options"
}

# Reads the build's output and shows its steps as they come: on a terminal
# one line that counts up with the step under way, otherwise a line at each
# quarter. Says nothing when there was nothing to build.
build_progress() {
  local what=$1 tty=0 shown=0 quarter=0 width=80 line n total
  if [ -t 2 ]; then
    tty=1
    width=$(tput cols 2>/dev/null || echo 80)
  fi
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    n=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    [ "$total" -gt 0 ] || continue
    if [ "$shown" = 0 ]; then
      echo "$build_me: building $what" >&2
      shown=1
    fi
    if [ "$tty" = 1 ]; then
      line="  [$n/$total] ${BASH_REMATCH[3]}"
      printf '\r\033[K%s' "${line:0:width-1}" >&2
    elif [ $((4 * n / total)) -gt "$quarter" ]; then
      quarter=$((4 * n / total))
      printf '  [%d/%d]\n' "$n" "$total" >&2
    fi
  done
  if [ "$shown" = 1 ] && [ "$tty" = 1 ]; then printf '\n' >&2; fi
  return 0
}

# Builds the targets, the whole output going to the log.
build_targets() {
  local dir=$1 log=$2 what=$3 status
  shift 3
  trap build_interrupted INT
  set +e
  cmake --build "$dir" -j "$build_jobs" --target "$@" 2>&1 | tee "$log" | build_progress "$what"
  status=${PIPESTATUS[0]}
  set -e
  # A Ctrl-C reaches the build tool as well, which stops and says so.
  if [ "$status" -ne 0 ] && grep -q 'interrupted by user' "$log"; then build_interrupted; fi
  trap - INT
  [ "$status" -eq 0 ] || build_failed "$log" "the build failed"
}

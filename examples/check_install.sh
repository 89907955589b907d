#!/usr/bin/env bash
# Installs the engine from a build directory into a temporary prefix, checks
# that pkg-config names the installed library and header directory, and builds
# and runs the embedding example against the installed files.
#   check_install.sh <build dir> <source dir> [extra compiler flags]
# CC names the C compiler (default: cc).
set -euo pipefail
build=$1
source=$2
flags=${3:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component engine >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
found=$(pkg-config --cflags --libs sportscast-engine)
echo "pkg-config: $found"
include=$(pkg-config --cflags-only-I sportscast-engine | sed 's/^ *-I//; s/ *$//')
libdir=$(pkg-config --libs-only-L sportscast-engine | sed 's/^ *-L//; s/ *$//')
[ "$(realpath "$include")" = "$(realpath "$prefix")/include/sportscast-engine" ] || { echo "wrong include directory: $include" >&2; exit 1; }
[ -f "$include/engine_api.h" ] || { echo "engine_api.h is not installed" >&2; exit 1; }
[ -e "$libdir/libsportscast-engine.so" ] || { echo "the library is not in $libdir" >&2; exit 1; }
case " $found " in *" -lsportscast-engine "*) ;; *) echo "pkg-config does not name the library" >&2; exit 1 ;; esac
# shellcheck disable=SC2086
"${CC:-cc}" $flags "$source/examples/embed.c" $found -o "$prefix/embed"
mkdir "$prefix/data"
LD_LIBRARY_PATH="$libdir" "$prefix/embed" "$prefix/data"

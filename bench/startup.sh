#!/usr/bin/env bash
# Start-up time (process start to application mounted) and memory of the
# desktop program, under a private X server and session bus, run by run beside
# a bare WebKitGTK window loading a small page (bench_bare_webview, when built).
#   bench/startup.sh [build-dir] [runs] [options of bench/startup.mjs]
# e.g. bench/startup.sh build-rel 7 --floor 1 adds the React floor.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-5}
shift $(($# < 2 ? $# : 2))
# The build writes where it put the program.
program_file=$BUILD_DIR/quellmar-program
if [[ ! -f $program_file ]]; then
  echo "startup.sh: $program_file is missing: $BUILD_DIR holds no configured build" >&2
  exit 1
fi
program=$(<"$program_file")
if [[ ! -x $program ]]; then
  echo "startup.sh: $program is not built (cmake --build $BUILD_DIR --target quellmar)" >&2
  exit 1
fi
bare=()
if [[ -x $BUILD_DIR/bench/bench_bare_webview ]]; then
  bare=(--bare "$BUILD_DIR/bench/bench_bare_webview")
else
  echo "startup.sh: $BUILD_DIR/bench/bench_bare_webview is not built: the program runs alone" >&2
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node bench/startup.mjs --app "$program" "${bare[@]}" --runs "$RUNS" "$@" 2> >(grep -v '^dbus-daemon' >&2)

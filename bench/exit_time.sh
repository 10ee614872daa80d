#!/usr/bin/env bash
# The time from the exit dialog's confirmation to the end of the desktop
# program, with Codex (the shared daemon) and Cursor connected, under a
# private X server and session bus; with a Codex turn running when asked.
#   bench/exit_time.sh [build-dir] [runs] [options of bench/exit_time.mjs]
# e.g. bench/exit_time.sh build-test 3 --turn 1
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-3}
shift $(($# < 2 ? $# : 2))
program_file=$BUILD_DIR/quellmar-program
if [[ ! -f $program_file ]]; then
  echo "exit_time.sh: $program_file is missing: $BUILD_DIR holds no configured build" >&2
  exit 1
fi
program=$(<"$program_file")
if [[ ! -x $program ]]; then
  echo "exit_time.sh: $program is not built (cmake --build $BUILD_DIR --target quellmar)" >&2
  exit 1
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node bench/exit_time.mjs --app "$program" --runs "$RUNS" "$@" 2> >(grep -v '^dbus-daemon' >&2)

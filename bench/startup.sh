#!/usr/bin/env bash
# Start-up time (process start to application mounted) and memory of the
# desktop program, under a private X server and session bus.
#   bench/startup.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-5}
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node bench/startup.mjs --app "$BUILD_DIR/src/quellmar" --runs "$RUNS" 2> >(grep -v '^dbus-daemon' >&2)

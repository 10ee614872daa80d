#!/usr/bin/env bash
# The conversation pane in the real window: selecting a 1,000-turn
# conversation until it is drawn, and the longest frame while 10,000 deltas
# stream into the open answer (the ACP agent of tests/peers as Cursor).
#   bench/page_window.sh [build-dir] [runs] [--turns 5000] [--deltas 40000] [--replay plain]
#                        [--answer text] [--rate 2000] [--streams 2] [--into long]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-3}
shift 2 || shift $#
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node bench/page_window.mjs --app "$BUILD_DIR/src/app/quellmar" --runs "$RUNS" "$@" 2> >(grep -v '^dbus-daemon' >&2)

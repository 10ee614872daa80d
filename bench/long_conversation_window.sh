#!/usr/bin/env bash
# A long conversation in the real window: opening it at 100, 1,000 and 5,000
# realistic turns, typing under it, and the web content process's memory with it open.
#   bench/long_conversation_window.sh [build-dir] [--sizes 100,1000,5000] [--runs 3] [--keys 40] [--screenshot <png>]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node bench/long_conversation_window.mjs --app "$BUILD_DIR/src/app/quellmar" "$@" 2> >(grep -v '^dbus-daemon' >&2)

#!/usr/bin/env bash
# A Codex answer (the real app server on the fake model service, a delta
# every 100 ms) streaming into the real window: the longest gap between the
# batches of deltas the page receives and the time Stop takes, in a fresh
# window, while and after another window covers part of it, and after a
# restart on the same display; idle, then with every core busy (see
# bench/stream_cover.mjs), and while the window repaints all the time. Needs
# the application, the window tool and the preloaded redraw:
#   cmake --build build --target quellmar x11_window_tool busy_redraw
#   bench/stream_cover.sh [build-dir] [extra options of stream_cover.mjs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift $(( $# > 1 ? 1 : $# ))
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node bench/stream_cover.mjs --app "$BUILD_DIR/src/app/quellmar" --x11-tool "$BUILD_DIR/tests/e2e/x11_window_tool" \
  --busy-redraw "$BUILD_DIR/tests/e2e/busy_redraw.so" \
  "$@" 2> >(grep -v '^dbus-daemon' >&2)

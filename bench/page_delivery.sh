#!/usr/bin/env bash
# Events into the real window: the ACP agent of tests/peers (as Cursor)
# streams answer chunks (paragraphs of 50) at 10,000 a second for 3 s into an
# open conversation;
# reports what the agent sent and the page received (none may be lost, the
# order kept), the calls that carried them, the longest stall of the UI
# process's main loop, the longest WebDriver round trip and the page's longest
# frame, for the batches the shell makes and for one call per event side by
# side (see bench/page_delivery.mjs). Needs the application and the probe:
#   cmake --build build --target quellmar bench_page_delivery_probe
#   bench/page_delivery.sh [build-dir] [runs] [extra options of page_delivery.mjs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  node bench/page_delivery.mjs --app "$BUILD_DIR/src/app/quellmar" --probe "$BUILD_DIR/bench/page_delivery_probe.so" \
  --runs "$RUNS" "$@" 2> >(grep -v '^dbus-daemon' >&2)

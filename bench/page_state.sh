#!/usr/bin/env bash
# The page state's benchmarks (streamed deltas, merging a long conversation)
# and the share page's rendering: every *.bench.ts here, run with Vitest's
# bench mode from the page's own packages.
#   bench/page_state.sh [vitest options]
# The benches that draw views (*.bench.tsx) have scripts of their own, which
# make the links to React they need (views_bench.sh).
set -euo pipefail
cd "$(dirname "$0")/../ui"
exec npx vitest bench --run --root ../bench page_state.bench.ts share_document.bench.ts "$@"

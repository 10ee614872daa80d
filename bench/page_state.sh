#!/usr/bin/env bash
# The page's benchmarks that need no more than the page's own packages: the
# page state (streamed deltas, merging a long conversation), the
# conversation's display model and the share page's rendering, run with
# Vitest's bench mode.
#   bench/page_state.sh                    every *.bench.ts here
#   bench/page_state.sh NAME [options]     the bench files whose path holds NAME
# The benches that draw views (*.bench.tsx) have scripts of their own, which
# make the links to React they need (views_bench.sh).
set -euo pipefail
cd "$(dirname "$0")/../ui"
files=()
if [[ $# -eq 0 || $1 == -* ]]; then
  for file in ../bench/*.bench.ts; do files+=("$(basename "$file")"); done
fi
exec npx vitest bench --run --root ../bench "${files[@]}" "$@"

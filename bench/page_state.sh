#!/usr/bin/env bash
# The page state's benchmarks (streamed deltas, merging a long conversation),
# run with Vitest's bench mode from the page's own packages.
set -euo pipefail
cd "$(dirname "$0")/../ui"
exec npx vitest bench --run --root ../bench "$@"

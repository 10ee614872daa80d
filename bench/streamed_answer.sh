#!/usr/bin/env bash
# Drawing an answer while it streams in, in runs of blocks and read whole (Vitest bench, jsdom).
set -euo pipefail
cd "$(dirname "$0")/../ui"
# The bench file draws the page's views: it resolves React from the page's packages.
mkdir -p ../bench/node_modules
for package in react react-dom scheduler @testing-library; do
  ln -sfn "$PWD/node_modules/$package" "../bench/node_modules/$package"
done
exec npx vitest bench --run --root ../bench streamed_answer "$@"

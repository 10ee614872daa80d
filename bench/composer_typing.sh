#!/usr/bin/env bash
# Keystrokes in the composer with a 1,000-turn conversation open (Vitest bench, jsdom).
set -euo pipefail
cd "$(dirname "$0")/../ui"
# The bench file draws the page's views: it resolves React from the page's packages.
mkdir -p ../bench/node_modules
for package in react react-dom scheduler @testing-library; do
  ln -sfn "$PWD/node_modules/$package" "../bench/node_modules/$package"
done
exec npx vitest bench --run --root ../bench composer_typing "$@"

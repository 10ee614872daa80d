#!/usr/bin/env bash
# Runs one Vitest bench file of bench/ that draws the page's views (jsdom):
#   bench/views_bench.sh <name> [vitest options]
# React and the testing library are resolved from the page's own packages.
set -euo pipefail
name=$1
shift
cd "$(dirname "$0")/../ui"
mkdir -p ../bench/node_modules
for package in react react-dom scheduler @testing-library; do
  ln -sfn "$PWD/node_modules/$package" "../bench/node_modules/$package"
done
exec npx vitest bench --run --root ../bench "$name" "$@"

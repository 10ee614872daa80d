#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build-test}
# Tests do not need full optimisation or debug information; this keeps a
# clean build short on a small machine.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O1 -g1" -DQUELLMAR_WERROR=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"

if [[ -f ui/package.json ]]; then
  (cd ui && npm test --silent)
fi

ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure

#!/usr/bin/env bash
# Installs the dependencies, checks the C++ layout, builds everything and runs
# every test. Nothing a run writes lands in tracked files: builds, screenshots
# and reports go under the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Every C++ file in the tree keeps the layout of .clang-format.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' | xargs -0 clang-format --dry-run --Werror
fi

BUILD_DIR=${BUILD_DIR:-build-test}
# Tests do not need full optimisation or debug information; this keeps a
# clean build short on a small machine.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O1 -g1" -DQUELLMAR_WERROR=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"

# The start command's own build, with its build type and warnings as errors:
# a warning that only its optimisation brings up, or a start build that no
# longer completes, fails here. (The program it starts is tested below from
# the test build, through the same script.)
BUILD_DIR=${START_BUILD_DIR:-build-start} QUELLMAR_WERROR=ON QUELLMAR_BUILD_ONLY=1 scripts/start.sh

# Screenshots of the page tests go beside those of the window tests.
QUELLMAR_ARTIFACTS_DIR="$(cd "$BUILD_DIR" && pwd)/tests/e2e/artifacts"
export QUELLMAR_ARTIFACTS_DIR
if [[ -f ui/package.json ]]; then
  (cd ui && npm test --silent)
fi

ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure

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

# The product is a macOS application, built there with clang: the whole tree
# (tests, benchmarks, the macOS sources and the fuzz targets included) is
# built with clang too, warnings as errors. Only compiled: unoptimised and
# without debug information, which is what costs a build the most (clang's
# warnings do not depend on optimisation). The tests run from the GCC build.
CLANG_BUILD_DIR=${CLANG_BUILD_DIR:-build-clang}
CC=clang CXX=clang++ cmake -S . -B "$CLANG_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_FLAGS="-O0 -g0" -DQUELLMAR_WERROR=ON -DQUELLMAR_BUILD_FUZZ=ON
echo "== the whole tree, built with $(clang++ --version | head -1)"
cmake --build "$CLANG_BUILD_DIR" -j"$(nproc)"

# Screenshots of the page tests go beside those of the window tests.
QUELLMAR_ARTIFACTS_DIR="$(cd "$BUILD_DIR" && pwd)/tests/e2e/artifacts"
export QUELLMAR_ARTIFACTS_DIR
if [[ -f ui/package.json ]]; then
  (cd ui && npm test --silent)
fi

if ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --output-on-failure; then
  exit 0
fi
# The window tests drive a real WebKit on a virtual display, at whatever pace
# the machine gives it. Only they get a second run, each alone, and only when
# they are all that failed; their first failure stays printed above, and the
# names are repeated at the end. Every other test passes the first time.
failed=$(cut -d: -f2- "$BUILD_DIR/Testing/Temporary/LastTestsFailed.log")
if [[ -z $failed ]] || grep -qv '_window_e2e$' <<<"$failed"; then
  exit 1
fi
echo "== window tests that failed, run once more alone: $(tr '\n' ' ' <<<"$failed")"
ctest --test-dir "$BUILD_DIR" --rerun-failed -j1 --output-on-failure
echo "== passed when run again; their first failure above is still a fault to find: $(tr '\n' ' ' <<<"$failed")"

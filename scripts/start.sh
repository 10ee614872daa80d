#!/usr/bin/env bash
# Builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLMAR_BUILD_TESTS=OFF -DQUELLMAR_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target quellmar
exec build/src/quellmar "$@"

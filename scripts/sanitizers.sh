#!/usr/bin/env bash
# Builds the core, agents and gateway tests with ThreadSanitizer and with
# AddressSanitizer + UndefinedBehaviorSanitizer (the `tsan` and `asan` CMake
# presets, in build-tsan/ and build-asan/) and runs them; any report fails
# the run. Reports known to be false are listed in tests/tsan.supp, each with
# its reason.
#   scripts/sanitizers.sh [tsan] [asan]     (both when none is named)
# JOBS sets the parallel compiles and tests (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(tsan asan)
jobs=${JOBS:-$(nproc)}
targets=(core_tests agents_tests gateway_tests)

for preset in "${presets[@]}"; do
  case $preset in
    tsan | asan) ;;
    *)
      echo "sanitizers.sh: unknown preset $preset (tsan or asan)" >&2
      exit 2
      ;;
  esac
  started=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs" --target "${targets[@]}"
  built=$SECONDS
  # Only the tests of these executables (each carries its executable's name
  # as its label); the others of the tree are not built here.
  ctest --preset "$preset" -j"$jobs" -L "^($(
    IFS='|'
    echo "${targets[*]}"
  ))\$"
  echo "sanitizers.sh: $preset built in $((built - started)) s, tested in $((SECONDS - built)) s"
done

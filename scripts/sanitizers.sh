#!/usr/bin/env bash
# Builds the core, agents and gateway tests with ThreadSanitizer and with
# AddressSanitizer + UndefinedBehaviorSanitizer (the `tsan` and `asan` CMake
# presets, in build-tsan/ and build-asan/) and runs them; any report fails
# the run. The tests run with the test presets' options: for ThreadSanitizer
# the reports known to be false, listed in tests/tsan.supp with their reasons,
# and the longest history a thread keeps (history_size=7), so that a report
# keeps the other thread's stack on a busy machine too.
#   scripts/sanitizers.sh [tsan] [asan]     (both when none is named)
# JOBS sets the parallel compiles and tests (default: the number of cores);
# REPEAT runs the tests that many times (default 1), for reports that only
# some runs bring up. Every preset named runs even when an earlier one
# failed; the exit status is non-zero when any did.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(tsan asan)
jobs=${JOBS:-$(nproc)}
repeat=${REPEAT:-1}
targets=(core_tests agents_tests gateway_tests)
# Only the tests of these executables (each carries its executable's name as
# its label); the others of the tree are not built here.
labels="^($(
  IFS='|'
  echo "${targets[*]}"
))\$"

for preset in "${presets[@]}"; do
  case $preset in
    tsan | asan) ;;
    *)
      echo "sanitizers.sh: unknown preset $preset (tsan or asan)" >&2
      exit 2
      ;;
  esac
done

failed=()
for preset in "${presets[@]}"; do
  started=$SECONDS
  cmake --preset "$preset" >/dev/null
  if ! cmake --build --preset "$preset" -j"$jobs" --target "${targets[@]}"; then
    failed+=("$preset (build)")
    continue
  fi
  built=$SECONDS
  outcome=passed
  for ((run = 1; run <= repeat; run++)); do
    ctest --preset "$preset" -j"$jobs" -L "$labels" || outcome=failed
  done
  [[ $outcome == passed ]] || failed+=("$preset")
  echo "sanitizers.sh: $preset built in $((built - started)) s, tested ($repeat run(s)) in $((SECONDS - built)) s: $outcome"
done
if ((${#failed[@]})); then
  echo "sanitizers.sh: failed: ${failed[*]}" >&2
  exit 1
fi

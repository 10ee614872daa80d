#!/usr/bin/env bash
# Builds the application and starts it; arguments go to the program.
#
# Environment:
#   BUILD_DIR               the build folder (default: build)
#   QUELLMAR_START_BUILT=1  start the program already built there; nothing is
#                           installed or built (the tests start it this way)
#   QUELLMAR_BUILD_ONLY=1   install and build, then stop without starting
#   QUELLMAR_WERROR=ON      build with warnings as errors (the test command does)
set -euo pipefail
# The program starts in the folder the script was started from: that is where
# a new temporary conversation runs its agent. Only the build runs in the
# checkout.
start_dir=$PWD
cd "$(dirname "$0")/.."
build_dir=$(realpath -m -- "${BUILD_DIR:-build}")

if [[ ${QUELLMAR_START_BUILT:-0} != 1 ]]; then
  scripts/install-deps.sh
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLMAR_SHARED_LIBS=OFF \
    -DQUELLMAR_BUILD_TESTS=OFF -DQUELLMAR_BUILD_BENCH=OFF ${QUELLMAR_WERROR:+-DQUELLMAR_WERROR=$QUELLMAR_WERROR}
  cmake --build "$build_dir" -j"$(nproc)" --target quellmar
fi
[[ ${QUELLMAR_BUILD_ONLY:-0} == 1 ]] && exit 0

# The build writes where it put the program.
program_file=$build_dir/quellmar-program
if [[ ! -f $program_file ]]; then
  echo "start.sh: $program_file is missing: $build_dir holds no configured build" >&2
  exit 1
fi
program=$(realpath -m -- "$(<"$program_file")")
if [[ ! -x $program ]]; then
  echo "start.sh: $program is not built" >&2
  exit 1
fi
cd "$start_dir"
exec "$program" "$@"

#!/usr/bin/env bash
# The delay of the first prompt after an ACP session/load, for Cursor and
# Grok played by the scripted agent (which replays before it answers the
# load, as most agents do): from the agent's answer to the load to the
# prompt's arrival at the agent, median of five take-ups per kind, as the
# agents' peer test measures and prints it.
#   bench/prompt_after_load.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
tests=$BUILD_DIR/tests/e2e/agent_peers_tests
if [[ ! -x $tests ]]; then
  echo "prompt_after_load.sh: $tests is not built (cmake --build $BUILD_DIR --target agent_peers_tests)" >&2
  exit 1
fi
"$tests" --gtest_filter='*the_first_prompt_after_a_load_waits_the_quiet_time_once*' | grep '^first prompt after a load'

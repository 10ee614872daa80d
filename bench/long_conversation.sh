#!/usr/bin/env bash
# A long conversation in Chromium on the built page: opening it, typing under
# it, streaming into it and scrolling through it at 100, 1,000 and 5,000
# realistic turns, with the growth of each figure in the conversation's length.
#   bench/long_conversation.sh [--sizes 100,1000,5000] [--runs 3] [--keys 40] [--deltas 10000] [--profile <dir>]
set -euo pipefail
exec node "$(dirname "$0")/long_conversation.mjs" "$@"

#!/usr/bin/env bash
# Drawing an answer while it streams in, in runs of blocks and read whole (Vitest bench, jsdom).
exec "$(dirname "$0")/views_bench.sh" streamed_answer "$@"

#!/usr/bin/env bash
# Keystrokes in the composer with a 1,000-turn conversation open (Vitest bench, jsdom).
exec "$(dirname "$0")/views_bench.sh" composer_typing "$@"

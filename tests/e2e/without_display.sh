#!/bin/sh
# The program started where no display can be opened: the window's shell
# cannot be built, and the program ends at once with status 101 and the line
# "error while building Quellmar: " followed by the toolkit's own words.
#
#   sh without_display.sh <quellmar>
set -u
program=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# No display, and no session bus on which another instance could take over.
output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home" \
  "$program" 2>&1 </dev/null)
status=$?

expected="error while building Quellmar: cannot open display: "
if [ "$status" -ne 101 ]; then
  echo "expected status 101, got $status; output:"
  echo "$output"
  exit 1
fi
if [ "$output" != "$expected" ]; then
  echo "expected the one line \"$expected\", got:"
  echo "$output"
  exit 1
fi
echo "ok: $output"

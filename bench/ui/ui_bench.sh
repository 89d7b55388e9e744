#!/usr/bin/env bash
# Runs the window benchmark in a real X server (Xvfb, OpenGL in software) inside a private D-Bus
# session with a throw-away Secret Service, with its own home and data folders.
# Usage: bench/ui/ui_bench.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build}")
sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/runtime"
chmod 700 "$sandbox/runtime"
env HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" XDG_RUNTIME_DIR="$sandbox/runtime" \
  dbus-run-session -- "$root/scripts/with-keyring" \
  xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/ui/ui_bench"

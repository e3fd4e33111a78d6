#!/usr/bin/env bash
# The main job: builds velmio in release form, then runs the relay demo: the
# tunnel's relay side logs in to a local test relay server on 127.0.0.1,
# opens its sessions, answers a delay test, carries one packet and logs out,
# printing its log; then the tunnel demo: a stand-in main process starts the
# real tunnel process, which logs in to a local test relay, reports its state
# and traffic, and shuts down in order on a disconnect, printing every command
# and the tunnel's log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
echo "main: built into $top/build"
"$top/build/tunnel/demo/relay-demo"
"$top/build/app/demo/tunnel-demo"

#!/usr/bin/env bash
# The main job: builds velmio in release form, then runs the relay demo: the
# tunnel's relay side logs in to a local test relay server on 127.0.0.1,
# opens its sessions, answers a delay test, carries one packet and logs out,
# printing its log; then the tunnel demo: a stand-in main process starts the
# real tunnel process, which logs in to a local test relay, reports its state
# and traffic, and shuts down in order on a disconnect, printing every command
# and the tunnel's log; then the page demo on a display server of its own: a
# stand-in main process starts the real web view with the API page, whose
# calls, requests and callbacks it prints, with a screenshot in build/; then
# the namespace demo (root, through sudo when not root): the tunnel carries a
# ping and 2 s iperf3 streams through the test relay to a far host and
# straight to a home-region host, in network namespaces of its own, with the
# route table before, during and after; last the client demo (root, on a
# display server of its own when there is no display): the real main process
# in a namespace with its web view and the API page, its DB node the test
# node server, the page connecting its tunnel through the test relay and
# disconnecting it, with a screenshot of the connected page in build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release
echo "main: built into $top/build"
"$top/build/tunnel/demo/relay-demo"
"$top/build/app/demo/tunnel-demo"
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  env DBUS_SESSION_BUS_ADDRESS=disabled: GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
  "$top/build/app/demo/page-demo" "$top/build/page-demo.png"
# The namespace demo (root).
if [ "$(id -u)" -eq 0 ]; then
  "$top/build/app/demo/tunnel-netns-demo"
else
  sudo -- "$top/build/app/demo/tunnel-netns-demo"
fi
# Last, the whole client (root), its window on the display or under Xvfb.
client=("$top/build/app/demo/client-netns-demo" "$top/build/client-demo.png")
if [ -z "${DISPLAY:-}" ]; then
  client=(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "${client[@]}")
else
  client=(env DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}" "${client[@]}")
fi
if [ "$(id -u)" -eq 0 ]; then
  "${client[@]}"
else
  sudo -- "${client[@]}"
fi

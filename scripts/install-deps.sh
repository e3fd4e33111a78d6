#!/usr/bin/env bash
# Installs every Debian 12 package that velmio's build, tests and tools need.
# Idempotent and non-interactive; re-runs itself through sudo when not root.
# With --bench also the programs bench/netns_tunnel.sh compares with.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git python3
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmbedtls-dev ca-certificates libjsoncpp-dev liblz4-dev libsparsehash-dev
  libnl-3-dev libnl-route-3-dev libdw-dev libgeoip-dev geoip-database
  iproute2 iptables procps iperf3 iputils-ping curl
  libnetfilter-queue-dev libmnl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth imagemagick x11-utils openbox xdotool trayer fonts-wqy-microhei
  pkexec sudo
  # the locale sources: a test compiles de_DE for its decimal comma
  locales
)

if [ "${1:-}" = "--bench" ]; then
  packages+=(openvpn wireguard-go wireguard-tools)
fi

if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: not root and sudo is not installed: run it as root" >&2
    exit 1
  fi
  exec sudo -- "$0" "$@"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

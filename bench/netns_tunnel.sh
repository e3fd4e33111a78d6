#!/usr/bin/env bash
# Throughput and delay through the tunnel, against plain routing, OpenVPN (TCP,
# static key) and wireguard-go, in one run; not asserted. Root; runs itself
# through sudo when not root. The programs compared with come from
# ./scripts/install-deps.sh --bench (a peer whose program is missing is
# skipped with a line).
#
# The namespaces are those of the tunnel's end-to-end test and demo:
#
#  cli (the tunnel's end)            gw (ip_forward; 10.77.0.0/24, 10.88.0.0/24,
#  vc0 172.31.1.2/24 --------------- vg0 172.31.1.1/24  10.99.0.0/24 via 172.31.2.2)
#  default via 172.31.1.1            vg1 172.31.2.1/24 --- rly: vr0 172.31.2.2, the
#                                                              relay's end, ip_forward
#                                    vg2 172.31.3.1/24 --- far: vf0 172.31.3.2
#
# For each peer: one iperf3 stream each way (up: cli sends) to rly (its
# address inside the tunnel) and to far (through the tunnel and rly), the
# median of 3 runs, and the ping round trip. velmio runs as the real tunnel
# role (velmio-standin) with the test relay in tun mode in rly: with its tun
# device ("velmio") and with the packet-filter device ("velmio-filter",
# cli's own packets captured through the netfilter queue). For both, the
# TCP retransmits of one stream each way to far are printed too.
#
# usage: bench/netns_tunnel.sh [BUILD_DIR]   (BENCH_SECONDS per stream, default 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
if [ "$(id -u)" -ne 0 ]; then exec sudo -- "$0" "$build"; fi
secs=${BENCH_SECONDS:-3}
for p in ip iperf3 ping; do command -v "$p" >/dev/null || { echo "netns_tunnel: $p is missing (./scripts/install-deps.sh)"; exit 1; }; done

p=vb$$
c=${p}c g=${p}g r=${p}r f=${p}f
umask 077
tmp=$(mktemp -d /tmp/velmio-bench-XXXXXX)
pids=()
cleanup() {
  exec 2>/dev/null  # no notices of the killed jobs
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for n in $c $g $r $f; do
    for pid in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for n in $c $g $r $f; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add vc0 netns $c type veth peer name vg0 netns $g
ip link add vr0 netns $r type veth peer name vg1 netns $g
ip link add vf0 netns $f type veth peer name vg2 netns $g
ip -n $c addr add 172.31.1.2/24 dev vc0
ip -n $g addr add 172.31.1.1/24 dev vg0
ip -n $g addr add 172.31.2.1/24 dev vg1
ip -n $g addr add 172.31.3.1/24 dev vg2
ip -n $r addr add 172.31.2.2/24 dev vr0
ip -n $f addr add 172.31.3.2/24 dev vf0
for l in "$c vc0" "$g vg0" "$g vg1" "$g vg2" "$r vr0" "$f vf0"; do set -- $l; ip -n "$1" link set "$2" up; done
ip -n $c route add default via 172.31.1.1
ip -n $r route add default via 172.31.2.1
ip -n $f route add default via 172.31.3.1
for net in 10.77.0.0/24 10.88.0.0/24 10.99.0.0/24; do ip -n $g route add $net via 172.31.2.2; done
for n in $g $r; do ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1; done

ip netns exec $r iperf3 -s -D -I "$tmp/iperf-r.pid"
ip netns exec $f iperf3 -s -D -I "$tmp/iperf-f.pid"

# Waits up to $2 seconds until file $1 holds text $3.
wait_text() {
  for _ in $(seq $(($2 * 20))); do grep -q "$3" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# Mbit/s of one stream from cli to $1 (-R as $2: the other way).
stream() {
  ip netns exec $c iperf3 -c "$1" -t "$secs" -f m ${2:-} 2>/dev/null |
    awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") v = $(i - 1) } END { print v + 0 }'
}
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

declare -A result
# Measures peer $1 with rly at $2 and far at $3.
measure() {
  local peer=$1 target addr up down rtt
  for target in rly far; do
    [ $target = rly ] && addr=$2 || addr=$3
    up=$(median3 "$(stream "$addr")" "$(stream "$addr")" "$(stream "$addr")")
    down=$(median3 "$(stream "$addr" -R)" "$(stream "$addr" -R)" "$(stream "$addr" -R)")
    rtt=$(ip netns exec $c ping -c 10 -i 0.2 -q "$addr" | awk -F/ '/^rtt/ { print $5 }')
    result[$peer.$target.up]=$up
    result[$peer.$target.down]=$down
    printf '%-12s %-5s %10s %12s %9s\n' "$peer" "$target" "$up" "$down" "${rtt:-lost}"
  done
}

printf '%-12s %-5s %10s %12s %9s\n' peer target "up Mbit/s" "down Mbit/s" "rtt ms"

# Plain routing through gw.
measure plain 172.31.2.2 172.31.3.2

# velmio: the test relay in tun mode in rly, the real tunnel in cli, as $1
# with velmio-standin's extra switches $2.
printf 'nameserver 172.31.1.1\n' >"$tmp/resolv.conf"
mkdir -p "$tmp/home"
cp "$build/app/velmio" "$tmp/velmio"
# Retransmits of one stream from cli to $1 (-R as $2: the other way).
retransmits() {
  ip netns exec $c iperf3 -c "$1" -t "$secs" ${2:-} 2>/dev/null |
    awk '/sender/ { for (i = 1; i <= NF; i++) if ($i == "sender") v = $(i - 1) } END { print v + 0 }'
}
run_velmio() {
  local name=$1 flags=${2:-}
  ip netns exec $r "$build/tests/peer/velmio-relay-peer" --listen 172.31.2.2:4433 --packets tun --tun rtun0 \
    --tun-local 10.77.0.1 --tun-peer 10.77.0.2 --quiet-data --probe-ms 0 >"$tmp/relay.log" 2>&1 &
  pids+=($!)
  local relay=$!
  if wait_text "$tmp/relay.log" 10 "listening on"; then
    # shellcheck disable=SC2086
    "$build/app/demo/velmio-standin" --netns $c --relay 172.31.2.2:4433 --exe "$tmp/velmio" $flags \
      --env "VELMIO_HOME=$tmp/home/" --env "VELMIO_RESOLV_CONF=$tmp/resolv.conf" >"$tmp/standin.log" 2>&1 &
    local standin=$!
    pids+=($standin)
    if wait_text "$tmp/standin.log" 30 "^connected"; then
      measure "$name" 10.77.0.1 172.31.3.2
      echo "$name far: retransmits up $(retransmits 172.31.3.2), down $(retransmits 172.31.3.2 -R)"
    else
      echo "$name: the tunnel did not connect"; cat "$tmp/standin.log"
    fi
    kill -TERM $standin 2>/dev/null || true
    wait $standin 2>/dev/null || true
  else
    echo "$name: the test relay did not start"; cat "$tmp/relay.log"
  fi
  kill -9 $relay 2>/dev/null || true
  wait $relay 2>/dev/null || true
}
run_velmio velmio
run_velmio velmio-filter --filter

# OpenVPN over TCP with a static key.
if command -v openvpn >/dev/null; then
  openvpn --genkey secret "$tmp/ovpn.key" 2>/dev/null || openvpn --genkey --secret "$tmp/ovpn.key"
  common=(--dev-type tun --secret "$tmp/ovpn.key" --cipher AES-256-CBC --auth SHA256 --verb 3)
  ip netns exec $r openvpn --dev or$$ --proto tcp-server --local 172.31.2.2 --lport 1194 \
    --ifconfig 10.88.0.1 10.88.0.2 "${common[@]}" >"$tmp/ovpn-r.log" 2>&1 &
  pids+=($!)
  wait_text "$tmp/ovpn-r.log" 10 "Listening for incoming TCP connection" || true
  ip netns exec $c openvpn --dev oc$$ --proto tcp-client --remote 172.31.2.2 1194 \
    --ifconfig 10.88.0.2 10.88.0.1 "${common[@]}" >"$tmp/ovpn-c.log" 2>&1 &
  pids+=($!)
  if wait_text "$tmp/ovpn-c.log" 20 "Initialization Sequence Completed"; then
    ip -n $c route add 172.31.3.0/24 via 10.88.0.1 dev oc$$
    measure openvpn 10.88.0.1 172.31.3.2
    ip -n $c route del 172.31.3.0/24 via 10.88.0.1 dev oc$$
  else
    echo "openvpn: the tunnel did not come up"; tail -5 "$tmp/ovpn-c.log"
  fi
  for n in $c $r; do for pid in $(ip netns pids "$n"); do
    [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = openvpn ] && kill "$pid" 2>/dev/null || true
  done; done
else
  echo "openvpn: not installed (./scripts/install-deps.sh --bench)"
fi

# wireguard-go, the userspace implementation.
if command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  wg genkey >"$tmp/wg-r.key"
  wg genkey >"$tmp/wg-c.key"
  wg pubkey <"$tmp/wg-r.key" >"$tmp/wg-r.pub"
  wg pubkey <"$tmp/wg-c.key" >"$tmp/wg-c.pub"
  ip netns exec $r wireguard-go -f wr$$ >"$tmp/wg-r.log" 2>&1 &
  pids+=($!)
  ip netns exec $c wireguard-go -f wc$$ >"$tmp/wg-c.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    ip -n $r link show wr$$ >/dev/null 2>&1 && ip -n $c link show wc$$ >/dev/null 2>&1 && break
    sleep 0.05
  done
  ip netns exec $r wg set wr$$ private-key "$tmp/wg-r.key" listen-port 51820 \
    peer "$(cat "$tmp/wg-c.pub")" allowed-ips 10.99.0.2/32
  ip netns exec $c wg set wc$$ private-key "$tmp/wg-c.key" \
    peer "$(cat "$tmp/wg-r.pub")" endpoint 172.31.2.2:51820 allowed-ips 10.99.0.1/32,172.31.3.0/24
  ip -n $r addr add 10.99.0.1/24 dev wr$$
  ip -n $c addr add 10.99.0.2/24 dev wc$$
  ip -n $r link set wr$$ up
  ip -n $c link set wc$$ up
  ip -n $c route add 172.31.3.0/24 dev wc$$
  measure wireguard-go 10.99.0.1 172.31.3.2
else
  echo "wireguard-go: not installed (./scripts/install-deps.sh --bench)"
fi

# The goal, per target and direction: at least 1 Gbit/s and twice wireguard-go.
for target in rly far; do
  for dir in up down; do
    v=${result[velmio.$target.$dir]:-}
    w=${result[wireguard-go.$target.$dir]:-}
    [ -n "$v" ] || continue
    verdict="below 1000 Mbit/s"
    if awk -v v="$v" 'BEGIN { exit !(v >= 1000) }'; then verdict="1000 Mbit/s reached"; fi
    if [ -n "$w" ]; then
      if awk -v v="$v" -v w="$w" 'BEGIN { exit !(v >= 2 * w) }'; then verdict+=", at least twice wireguard-go"
      else verdict+=", less than twice wireguard-go"; fi
    fi
    echo "goal $target $dir: velmio $v Mbit/s: $verdict"
  done
done

#!/usr/bin/env bash
# Usage: relay_broadcast_test.sh TEST_PROGRAM
# Two network namespaces joined by a veth pair: the console's (192.0.2.1, with relay 1 and the
# students) and relay 2's (192.0.2.2). The test program runs in the console's namespace and
# limits the rate of relay 2's link with nftables when it wants congestion. Skips (77) without
# root, namespaces or nftables.
set -euo pipefail

program=$1
. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_require || { echo "SKIP: no network namespaces here"; exit 77; }
trap netns_cleanup EXIT

netns_create console
netns_create relay
console=$(netns_name console)
relay=$(netns_name relay)
netns_link "$console" 192.0.2.1 "$relay" 192.0.2.2

netns_exec "$console" env \
    VELMORA_NETNS_RELAY="$relay" \
    VELMORA_IP_PROGRAM="$(command -v ip)" \
    VELMORA_NETNS_CONSOLE_ADDRESS=192.0.2.1 \
    VELMORA_NETNS_RELAY_ADDRESS=192.0.2.2 \
    "$program"

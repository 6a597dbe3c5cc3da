#!/usr/bin/env bash
# Usage: relay_broadcast_test.sh TEST_PROGRAM
# Runs the test program in the console's namespace (192.0.2.1, with relay 1 and the students),
# joined by a veth pair to relay 2's (192.0.2.2); the program limits the rate of relay 2's link
# with nftables when it wants congestion. Skips (77) without root, namespaces or nftables.
set -euo pipefail

. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_run_pair console relay 0 "$1"

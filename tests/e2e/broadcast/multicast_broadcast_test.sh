#!/usr/bin/env bash
# Usage: multicast_broadcast_test.sh TEST_PROGRAM
# Runs the test program in the console's namespace (192.0.2.1), joined by a veth pair to the
# students' (192.0.2.2) where 1 % of the arriving packets are dropped; the program starts the
# students there. The private X server and PulseAudio are reached through their sockets in the
# file system. Skips (77) without root, namespaces or nftables.
set -euo pipefail

. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_run_pair console students 10 "$1"

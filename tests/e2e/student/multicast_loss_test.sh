#!/usr/bin/env bash
# Usage: multicast_loss_test.sh TEST_PROGRAM
# Runs the test program in the sender's namespace (192.0.2.1), joined by a veth pair to the
# students' (192.0.2.2) where 1 % of the arriving packets are dropped; the program starts the
# students there. Skips (77) without root, namespaces or nftables. Everything it makes goes
# away on exit.
set -euo pipefail

. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_run_pair sender students 10 "$1"

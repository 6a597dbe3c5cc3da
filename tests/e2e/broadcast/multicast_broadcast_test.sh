#!/usr/bin/env bash
# Usage: multicast_broadcast_test.sh TEST_PROGRAM
# Two network namespaces joined by a veth pair (192.0.2.1 for the console, 192.0.2.2 for the
# students), 1 % of the packets arriving on the students' side dropped; the test program runs
# in the console's namespace and starts the students in theirs. The private X server and
# PulseAudio are reached through their sockets in the file system. Skips (77) without root,
# namespaces or nftables.
set -euo pipefail

program=$1
. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_require || { echo "SKIP: no network namespaces here"; exit 77; }
trap netns_cleanup EXIT

netns_create console
netns_create students
console=$(netns_name console)
students=$(netns_name students)
netns_link "$console" 192.0.2.1 "$students" 192.0.2.2
netns_loss "$students" 10

netns_exec "$console" env \
    VELMORA_NETNS_STUDENTS="$students" \
    VELMORA_IP_PROGRAM="$(command -v ip)" \
    VELMORA_NETNS_STUDENT_ADDRESS=192.0.2.2 \
    VELMORA_NETNS_LOSS_PER_MILLE=10 \
    "$program"

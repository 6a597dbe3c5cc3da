#!/usr/bin/env bash
# Usage: multicast_loss_test.sh TEST_PROGRAM
# Makes two network namespaces joined by a veth pair (192.0.2.1 for the sender, 192.0.2.2 for
# the students), drops 1 % of the packets arriving on the students' side, and runs the test
# program in the sender's namespace; it starts the students in theirs. Skips (77) without root,
# namespaces or nftables. Everything it makes goes away on exit.
set -euo pipefail

program=$1
. "$(dirname "$0")/../../../scripts/lib/netns.sh"
netns_require || { echo "SKIP: no network namespaces here"; exit 77; }
trap netns_cleanup EXIT

netns_create sender
netns_create students
sender=$(netns_name sender)
students=$(netns_name students)
netns_link "$sender" 192.0.2.1 "$students" 192.0.2.2
netns_loss "$students" 10

netns_exec "$sender" env \
    VELMORA_NETNS_STUDENTS="$students" \
    VELMORA_IP_PROGRAM="$(command -v ip)" \
    VELMORA_NETNS_SENDER_ADDRESS=192.0.2.1 \
    VELMORA_NETNS_STUDENT_ADDRESS=192.0.2.2 \
    VELMORA_NETNS_LOSS_PER_MILLE=10 \
    "$program"

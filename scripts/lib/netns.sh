# Network namespaces for tests and benchmarks: private links that never touch the machine's
# real interfaces. Sourced by a test script (needs root, iproute2 and, for loss, nftables).
# Most scripts need one pair of namespaces and run their program in the first:
#
#   source scripts/lib/netns.sh
#   netns_run_pair console students 10 program args...   # exits the script with 77 to skip
#
# The pieces it is made of, for other shapes:
#
#   source scripts/lib/netns.sh
#   netns_require || exit 77                  # skip (77) when this cannot run here
#   trap netns_cleanup EXIT                   # every namespace made below goes away
#   netns_create console                      # "velmora-<pid>-console", loopback up
#   netns_create students
#   console=$(netns_name console) students=$(netns_name students)
#   netns_link "$console" 192.0.2.1 "$students" 192.0.2.2   # veth pair, /24, multicast route
#   netns_loss "$students" 10                 # drop 10 in 1000 packets arriving there
#   netns_heal "$students"                    # and stop dropping them
#   netns_exec "$console" some-program ...    # run a command inside a namespace
#
# Addresses come from TEST-NET-1 (192.0.2.0/24) and exist only on the pair. Each end gets the
# route 224.0.0.0/4 on its veth, so a multicast sender in the namespace leaves through the pair
# (the sender still names the address of its end as the multicast interface). Passing "root"
# as a namespace puts that end in the namespace of the caller instead; it then gets no
# multicast route, so the caller's own multicast is never redirected.

VELMORA_NETNS_PREFIX=${VELMORA_NETNS_PREFIX:-velmora-$$}
VELMORA_NETNS_MADE=()

# netns_require: 0 when namespaces can be made here (root, ip, and nft for loss).
netns_require() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "netns: needs root" >&2
        return 1
    fi
    if ! command -v ip >/dev/null 2>&1; then
        echo "netns: needs iproute2 (ip)" >&2
        return 1
    fi
    if ! command -v nft >/dev/null 2>&1; then
        echo "netns: needs nftables (nft)" >&2
        return 1
    fi
    local probe="${VELMORA_NETNS_PREFIX}-probe"
    if ! ip netns add "$probe" 2>/dev/null; then
        echo "netns: cannot create network namespaces here" >&2
        return 1
    fi
    ip netns del "$probe"
}

# netns_name NAME: the full name of the namespace netns_create NAME makes.
netns_name() {
    echo "${VELMORA_NETNS_PREFIX}-$1"
}

# netns_create NAME: makes the namespace "<prefix>-NAME" with its loopback up. (Not in a
# command substitution: it records the namespace for netns_cleanup.)
netns_create() {
    local ns
    ns=$(netns_name "$1")
    ip netns add "$ns" || return 1
    VELMORA_NETNS_MADE+=("$ns")
    ip -n "$ns" link set lo up
}

# netns_exec NS COMMAND...: runs the command inside the namespace ("root": as it is).
netns_exec() {
    local ns=$1
    shift
    if [ "$ns" = root ]; then
        "$@"
    else
        ip netns exec "$ns" "$@"
    fi
}

_netns_ip() {  # _netns_ip NS ARGS...: ip in the namespace
    local ns=$1
    shift
    if [ "$ns" = root ]; then ip "$@"; else ip -n "$ns" "$@"; fi
}

# netns_link NS_A ADDRESS_A NS_B ADDRESS_B [PREFIX_LENGTH]: a veth pair between the two
# namespaces with the addresses on its ends (default /24), both up; each end that is not in
# the root namespace gets the multicast route. The devices are "vm<pid>a<n>" and "vm<pid>b<n>"
# for the n-th link (from 0).
netns_link() {
    local a=$1 addressA=$2 b=$3 addressB=$4 length=${5:-24}
    local n=$VELMORA_NETNS_LINKS
    VELMORA_NETNS_LINKS=$((n + 1))
    local devA="vm$$a$n" devB="vm$$b$n"
    ip link add "$devA" type veth peer name "$devB" || return 1
    if [ "$a" != root ]; then ip link set "$devA" netns "$a" || return 1; fi
    if [ "$b" != root ]; then ip link set "$devB" netns "$b" || return 1; fi
    _netns_ip "$a" addr add "$addressA/$length" dev "$devA"
    _netns_ip "$b" addr add "$addressB/$length" dev "$devB"
    _netns_ip "$a" link set "$devA" up
    _netns_ip "$b" link set "$devB" up
    if [ "$a" != root ]; then _netns_ip "$a" route add 224.0.0.0/4 dev "$devA"; fi
    if [ "$b" != root ]; then _netns_ip "$b" route add 224.0.0.0/4 dev "$devB"; fi
}
VELMORA_NETNS_LINKS=0

# netns_loss NS PER_MILLE: drops that many of every 1000 packets arriving in the namespace, at
# random, on every interface but the loopback (netem is not needed).
netns_loss() {
    local ns=$1 perMille=$2
    [ "$ns" != root ] || { echo "netns: loss only inside a namespace made here" >&2; return 1; }
    ip netns exec "$ns" nft -f - <<NFT
table inet velmora_loss {
    chain input {
        type filter hook prerouting priority -300; policy accept;
        iif != "lo" numgen random mod 1000 < $perMille drop
    }
}
NFT
}

# netns_heal NS: takes away the loss netns_loss put on the namespace (nothing when there is none).
netns_heal() {
    ip netns exec "$1" nft delete table inet velmora_loss 2>/dev/null || true
}

# netns_run_pair HOME PEER PER_MILLE COMMAND...: the usual set-up of a test in one call. Exits
# the calling script with 77 (skip) when namespaces cannot be made here; otherwise makes the
# namespaces HOME and PEER joined by a veth pair (192.0.2.1 in HOME, 192.0.2.2 in PEER), drops
# PER_MILLE of every 1000 packets arriving in PEER (0: none), removes both on the script's exit
# and runs the command in HOME with, in its environment:
#   VELMORA_NETNS_PEER            the full name of PEER's namespace
#   VELMORA_NETNS_HOME_ADDRESS    192.0.2.1
#   VELMORA_NETNS_PEER_ADDRESS    192.0.2.2
#   VELMORA_NETNS_LOSS_PER_MILLE  PER_MILLE
#   VELMORA_IP_PROGRAM            the ip program (to run something in PEER: ip netns exec)
# SIGTERM and SIGINT to the script reach the command. Returns the command's status.
netns_run_pair() {
    local home=$1 peer=$2 perMille=$3
    shift 3
    if ! netns_require; then
        echo "SKIP: no network namespaces here"
        exit 77
    fi
    trap netns_cleanup EXIT
    netns_create "$home" || return 1
    netns_create "$peer" || return 1
    local homeNs peerNs
    homeNs=$(netns_name "$home")
    peerNs=$(netns_name "$peer")
    netns_link "$homeNs" 192.0.2.1 "$peerNs" 192.0.2.2 || return 1
    if [ "$perMille" -gt 0 ]; then netns_loss "$peerNs" "$perMille" || return 1; fi
    netns_exec "$homeNs" env \
        VELMORA_NETNS_PEER="$peerNs" \
        VELMORA_NETNS_HOME_ADDRESS=192.0.2.1 \
        VELMORA_NETNS_PEER_ADDRESS=192.0.2.2 \
        VELMORA_NETNS_LOSS_PER_MILLE="$perMille" \
        VELMORA_IP_PROGRAM="$(command -v ip)" \
        "$@" &
    local child=$! status=0
    # A background command ignores SIGINT, so both signals are handed on as SIGTERM.
    trap "kill -TERM $child 2>/dev/null" TERM INT
    wait "$child" || status=$?
    while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
    trap - TERM INT
    return "$status"
}

# netns_cleanup: deletes every namespace made here (their veth ends go with them).
netns_cleanup() {
    local ns
    for ns in "${VELMORA_NETNS_MADE[@]}"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
        ip netns del "$ns" 2>/dev/null
    done
    VELMORA_NETNS_MADE=()
}

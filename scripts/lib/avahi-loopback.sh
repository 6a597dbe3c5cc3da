# The configuration of an mDNS daemon that works on loopback only: allow-interfaces=lo keeps
# every announcement off the machine's real interfaces. Used by the test services and by tests
# that run a private daemon.

# Prints the configuration, with host name $1.
velmora_avahi_loopback_conf() {
    cat <<CONF
[server]
host-name=$1
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
CONF
}

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// @brief One IPv4 address of a local interface that could carry the multicast stream.
struct LANInterfaceCandidate {
    std::string name;        // "eth0", "enp3s0", "wlan0"...
    std::uint32_t addr = 0;  // IPv4 address, network byte order
    bool isWiredEthernet = false;
    bool isPrimary = false;  // carries the default IPv4 route
    bool linkActive = false;

    bool operator==(const LANInterfaceCandidate&) const = default;
};

/// @brief Which local interface the multicast sockets use.
///
/// The rules prefer an active wired port that carries the default route, so a laptop on both
/// Wi-Fi and a cable sends the stream on the cable. Interface names map as: a LAN name is one
/// beginning with "en", "eth" or "wl"; the "first" LAN interface is "en0", "eth0" or "wlan0".
namespace InterfaceSelection {

/// "en*", "eth*", "wl*".
bool isLANName(std::string_view name);
/// "en0", "eth0", "wlan0".
bool isFirstLANName(std::string_view name);

/// The address of the best candidate (network byte order), 0 when none is usable: the system's
/// default route then decides. Pure: the whole rule table lives here.
std::uint32_t selectBestLANInterfaceAddr(const std::vector<LANInterfaceCandidate>& candidates);

/// Parses a dotted IPv4 address into network byte order; none for anything else (including
/// "255.255.255.255", which inet_addr cannot tell from an error).
std::optional<std::uint32_t> parseIPv4(std::string_view text);

/// The interfaces of this machine as candidates (getifaddrs, /sys/class/net, /proc/net/route),
/// in the system's listing order. Only up, running, multicast-capable, non-loopback IPv4
/// interfaces with a LAN name and a routable address are listed.
std::vector<LANInterfaceCandidate> probeLANInterfaces();

/// The explicit address when it parses, otherwise the best probed interface, otherwise 0.
std::uint32_t resolveLANInterfaceAddr(std::optional<std::string_view> explicitIP);

}  // namespace InterfaceSelection

}  // namespace velmora

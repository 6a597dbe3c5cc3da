/*
 * Picks the local IPv4 address for the multicast sockets. probeLANInterfaces walks getifaddrs and
 * keeps up, running, multicast, non-loopback interfaces with LAN names and usable addresses. It
 * reads each candidate's wired, link and default-route flags from /sys/class/net and
 * /proc/net/route. selectBestLANInterfaceAddr applies an ordered rule table to the candidates, and
 * resolveLANInterfaceAddr prefers an explicit address when one parses.
 */
#include "multicast/InterfaceSelection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace velmora::InterfaceSelection {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isUnusableAddr(std::uint32_t addrNetOrder) {
    // Zero, all-ones and one fixed /16 block are refused; the mask compares the top 16 bits, so
    // the value is converted to host order first.
    const std::uint32_t host = ntohl(addrNetOrder);
    return host == 0 || host == 0xFFFF'FFFFu || (host & 0xFFFF'0000u) == 0xA9FE'0000u;
}

std::optional<std::string> readSysfs(const std::string& name, const char* entry) {
    // A missing interface or entry, or an empty file, gives nothing; only the first line is
    // returned.
    std::ifstream in(std::filesystem::path("/sys/class/net") / name / entry);
    std::string value;
    if (!in || !std::getline(in, value)) return std::nullopt;
    return value;
}

/// The interface of the default IPv4 route, from /proc/net/route (destination 00000000).
std::optional<std::string> defaultRouteInterface() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface;
        std::string destination;
        // Only the first two whitespace-separated columns are read, and the first matching line
        // wins.
        if (fields >> iface >> destination && destination == "00000000") return iface;
    }
    return std::nullopt;
}

}  // namespace

bool isLANName(std::string_view name) {
    return startsWith(name, "en") || startsWith(name, "eth") || startsWith(name, "wl");
}

bool isFirstLANName(std::string_view name) {
    return name == "en0" || name == "eth0" || name == "wlan0";
}

std::uint32_t selectBestLANInterfaceAddr(const std::vector<LANInterfaceCandidate>& candidates) {
    using Rule = std::function<bool(const LANInterfaceCandidate&)>;
    // Rules are tried in order and candidates in listing order within each rule, so the first
    // candidate passing the strongest rule wins. An active eth0 without the default route beats an
    // active wlan0 that carries it at the second rule.
    const std::array<Rule, 9> rules = {
        [](const auto& c) { return c.isWiredEthernet && c.linkActive && c.isPrimary; },
        [](const auto& c) { return c.isWiredEthernet && c.linkActive; },
        [](const auto& c) { return c.linkActive && c.isPrimary; },
        [](const auto& c) { return c.linkActive && isFirstLANName(c.name); },
        [](const auto& c) { return c.linkActive; },
        [](const auto& c) { return c.isWiredEthernet; },
        [](const auto& c) { return c.isPrimary; },
        [](const auto& c) { return isFirstLANName(c.name); },
        [](const auto&) { return true; },
    };
    for (const auto& rule : rules) {
        for (const auto& candidate : candidates) {
            // Candidates are filtered here again, so lists not built by probeLANInterfaces are
            // held to the same address and name rules.
            if (isUnusableAddr(candidate.addr) || !isLANName(candidate.name)) continue;
            if (rule(candidate)) return candidate.addr;
        }
    }
    return 0;
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    // Text longer than INET_ADDRSTRLEN cannot be an address; the copy gives inet_pton a
    // null-terminated string.
    if (text.empty() || text.size() > INET_ADDRSTRLEN) return std::nullopt;
    const std::string copy(text);
    in_addr parsed{};
    if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
    // All-ones is refused; it reads the same in either byte order.
    if (parsed.s_addr == 0xFFFF'FFFFu) return std::nullopt;
    return parsed.s_addr;
}

std::vector<LANInterfaceCandidate> probeLANInterfaces() {
    std::vector<LANInterfaceCandidate> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    const auto primary = defaultRouteInterface();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Only IPv4 entries are taken, so an interface appears once per IPv4 address.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || !(flags & IFF_MULTICAST) ||
            (flags & IFF_LOOPBACK))
            continue;
        const std::string name = entry->ifa_name;
        if (!isLANName(name)) continue;
        sockaddr_in sin{};
        // Copying into a sockaddr_in avoids reading the address through a cast sockaddr pointer.
        std::memcpy(&sin, entry->ifa_addr, sizeof sin);
        if (isUnusableAddr(sin.sin_addr.s_addr)) continue;

        LANInterfaceCandidate candidate;
        candidate.name = name;
        candidate.addr = sin.sin_addr.s_addr;
        // ARPHRD_ETHER is 1; Wi-Fi devices also report it, so "wired" also needs no wireless
        // directory.
        const auto type = readSysfs(name, "type");
        const bool wireless =
            std::filesystem::exists(std::filesystem::path("/sys/class/net") / name / "wireless");
        candidate.isWiredEthernet = type && *type == "1" && !wireless;
        // An unreadable carrier counts as active, like a missing link entry.
        const auto carrier = readSysfs(name, "carrier");
        candidate.linkActive = !carrier || *carrier != "0";
        candidate.isPrimary = primary && *primary == name;
        out.push_back(std::move(candidate));
    }
    freeifaddrs(list);
    return out;
}

std::uint32_t resolveLANInterfaceAddr(std::optional<std::string_view> explicitIP) {
    // An empty or unparsable explicit address falls back to probing rather than failing.
    if (explicitIP && !explicitIP->empty()) {
        if (auto parsed = parseIPv4(*explicitIP)) return *parsed;
    }
    return selectBestLANInterfaceAddr(probeLANInterfaces());
}

}  // namespace velmora::InterfaceSelection

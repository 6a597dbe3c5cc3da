/*
 * Converts transport modes to stored strings and display labels, checks a selection against the
 * roster limit, and stores the chosen mode in settings. A missing or unknown stored value reads
 * back as websocket. The recommendation text compares the count with a threshold and never changes
 * the stored mode.
 */
#include "session/DeviceLimit.h"

#include "platform/Settings.h"

namespace velmora {

std::string_view rawValue(TransportMode mode) {
    return mode == TransportMode::udp ? "udp" : "websocket";
}

std::optional<TransportMode> transportModeFromRawValue(std::string_view raw) {
    // A linear search comparing rawValue; an unknown string such as "UDP" in capitals gives
    // nullopt.
    for (TransportMode mode : allTransportModes) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

std::string_view label(TransportMode mode) {
    return mode == TransportMode::udp ? "UDP 組播" : "WebSocket 單播";
}

std::optional<std::string> DeviceLimit::check(std::size_t count) {
    // A count of exactly 50 passes; 51 returns the refusal message.
    if (count <= currentLimit) return std::nullopt;
    return "已選 " + std::to_string(count) + " 台，超過上限（" + std::to_string(currentLimit) +
           " 台）。";
}

TransportMode DeviceLimit::transportMode(const SettingsStore& settings) {
    const auto stored = settings.string(transportKey);
    if (!stored) return TransportMode::websocket;
    return transportModeFromRawValue(*stored).value_or(TransportMode::websocket);
}

void DeviceLimit::setTransportMode(SettingsStore& settings, TransportMode mode) {
    settings.set(transportKey, std::string(rawValue(mode)));
}

std::string DeviceLimit::transportRecommendation(std::size_t count) {
    const std::string n = std::to_string(count);
    const std::string limit = std::to_string(transportModeRecommendAt);
    // The comparison is strict, so a count equal to transportModeRecommendAt gets the websocket
    // advice.
    if (count > transportModeRecommendAt) {
        return "目前 " + n + " 台 > " + limit +
               " 台，建議 UDP 組播：只發 1 份串流由 AP 複製，50 台也不佔滿 Wi-Fi。";
    }
    return "目前 " + n + " 台 ≤ " + limit +
           " 台，建議 WebSocket 單播：每台獨立串流、更穩定，不依賴 AP 的 multicast 支援。";
}

}  // namespace velmora

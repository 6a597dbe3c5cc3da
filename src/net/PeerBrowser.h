#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/PeerEndpoint.h"
#include "net/PeerTransport.h"
#include "platform/EventLoop.h"
#include "protocol/PeerNodeRole.h"

namespace velmora {

/// @brief Finds the control services of the room over mDNS (Avahi client API): browses
/// "_classroom-ctrl._tcp" in the local domain, resolves each service for its TXT record and
/// reports services as they appear, change and disappear. It only reports; the roster decides
/// what to connect to.
///
/// Callbacks run on the loop given at construction (which must outlive the browser), else on
/// the serial queue "velmora.bonjour.browser"; always outside the lock. `start()` and
/// `stop()` may be called from any thread, including from a callback; events of a replaced or
/// stopped browser are dropped by their generation even when already queued.
class PeerBrowser {
  public:
    struct DiscoveredPeer {
        PeerEndpoint endpoint;
        std::string name;
        PeerNodeRole role = PeerNodeRole::student;
        std::optional<std::string> nodeID;
        std::map<std::string, std::string> txt;

        bool operator==(const DiscoveredPeer&) const = default;
    };

    /// What a TXT record says about a node.
    struct TXTData {
        PeerNodeRole role = PeerNodeRole::student;
        std::optional<std::string> nodeID;
        std::map<std::string, std::string> txt;

        bool operator==(const TXTData&) const = default;
    };

    using FoundHandler = std::function<void(const PeerEndpoint&, const std::string& name)>;
    using DiscoveredHandler = std::function<void(const DiscoveredPeer&)>;
    using LostHandler = std::function<void(const PeerEndpoint&)>;

    explicit PeerBrowser(EventLoop* callbackLoop = nullptr);
    ~PeerBrowser();
    PeerBrowser(const PeerBrowser&) = delete;
    PeerBrowser& operator=(const PeerBrowser&) = delete;

    /// Starts a new browser, replacing and cancelling any running one.
    void start();
    /// Cancels the current browser (also done on destruction).
    void stop();

    void setOnPeerFound(FoundHandler handler);
    void setOnPeerDiscovered(DiscoveredHandler handler);
    void setOnPeerLost(LostHandler handler);

    /// The generation of the current browser: incremented by every start() and stop().
    std::uint64_t generation() const;

    /// Reads a TXT record given as its "key=value" strings (nullopt: the result carried no
    /// record). Keys are case-insensitive in DNS-SD and stored lower-cased; an entry without
    /// "=" is a key with an empty value; the first occurrence of a key wins. The role is the
    /// lower-cased `role` value, `student` when missing or unknown; the node identifier is `id`
    /// when present and not empty.
    static TXTData readTXT(const std::optional<std::vector<std::string>>& record);

    /// The found / changed / lost rules, free of Avahi so they can be driven directly. A service
    /// instance is identified by its endpoint description; it may be seen once per address
    /// family (protocol), and is lost only when the last of those disappears.
    class Tracker {
      public:
        struct Event {
            enum class Kind : std::uint8_t { found, discovered, lost };
            Kind kind;
            DiscoveredPeer peer;  // lost: only the endpoint and name are meaningful
            bool operator==(const Event&) const = default;
        };

        /// The browser saw the instance on `protocol` (no event until it is resolved).
        void added(const PeerEndpoint& endpoint, int protocol);
        /// A resolution (first or a later TXT update) for the instance.
        std::vector<Event> resolved(const PeerEndpoint& endpoint, const std::string& name,
                                    int protocol,
                                    const std::optional<std::vector<std::string>>& record);
        /// The instance disappeared on `protocol`.
        std::vector<Event> removed(const PeerEndpoint& endpoint, int protocol);

        std::size_t size() const { return entries.size(); }

      private:
        struct Entry {
            PeerEndpoint endpoint;
            std::vector<int> protocols;
            std::optional<DiscoveredPeer> reported;
        };
        std::map<std::string, Entry> entries;
    };

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

/// @brief Publishes this node's control service with an Avahi entry group: its service name,
/// the TXT keys `role` and `id` (omitted when empty) and its port. A name collision picks the
/// next alternative name, as mDNS requires. Failures go to the diagnostic log.
class PeerAdvertiser {
  public:
    PeerAdvertiser(std::string serviceName, std::uint16_t port, PeerNodeRole role,
                   std::string nodeID);
    ~PeerAdvertiser();
    PeerAdvertiser(const PeerAdvertiser&) = delete;
    PeerAdvertiser& operator=(const PeerAdvertiser&) = delete;

    /// Replaces the TXT record; `extra` entries are added beside role and id.
    void updateTXT(PeerNodeRole role, std::string nodeID,
                   std::map<std::string, std::string> extra = {});
    /// True once the daemon confirmed the entry group.
    bool established() const;
    /// The name actually published (changes after a collision).
    std::string publishedName() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

/// Resolves a discovered service endpoint to a host and port through Avahi (blocking, at most
/// `timeoutMillis`); nullopt when it cannot be resolved.
std::optional<PeerEndpoint> resolvePeerService(const PeerEndpoint::Service& service,
                                               int timeoutMillis = 5000);

/// The resolver connections use unless another is installed: resolvePeerService on a few named
/// queues of its own, so connecting to a discovered service needs no running browser.
PeerTransport::ServiceResolver avahiServiceResolver();

}  // namespace velmora

/*
 * Finds and publishes peers over mDNS/DNS-SD through Avahi, and turns a discovered service into a
 * host and port. A browse session runs its own Avahi poll thread, feeds browser and resolver
 * callbacks into a Tracker that merges address families per instance, and posts found, discovered
 * and lost events to a serial queue or a caller's loop. A generation counter in the shared state
 * is bumped by every start and stop, so queued events of an older session are dropped before any
 * handler runs. The advertiser publishes one service with TXT records, renames on collision and
 * reconnects from a timer when the daemon drops. Resolution blocks on a private simple poll with a
 * deadline, and a pool of four queues runs it off connection queues.
 */
#include "net/PeerBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "net/PeerTransport.h"
#include "ops/DiagLog.h"
#include "platform/SerialQueue.h"

namespace velmora {

namespace {

// Avahi wants the service type without the trailing dot of the DNS-SD form.
std::string avahiServiceType() {
    // Only one trailing dot is removed, so a type written as "_x._tcp." is passed to Avahi as
    // "_x._tcp"; a type without the dot is returned unchanged.
    std::string type(PeerTransport::serviceType);
    if (!type.empty() && type.back() == '.') type.pop_back();
    return type;
}

// Each byte goes through unsigned char before tolower, which keeps bytes above 127 defined; used
// so TXT keys and role values match regardless of case.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Returns an empty name for an unspecified interface or for an index that no longer maps to a
// device.
std::string interfaceName(AvahiIfIndex index) {
    if (index == AVAHI_IF_UNSPEC) return {};
    // IF_NAMESIZE already counts the terminating zero, and the buffer starts zeroed.
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(static_cast<unsigned>(index), name) == nullptr) return {};
    return name;
}

// Null strings from Avahi become empty, and an unspecified interface is stored as index 0, which
// the rest of this code reads as no interface.
PeerEndpoint serviceEndpoint(AvahiIfIndex interface, const char* name, const char* type,
                             const char* domain) {
    return PeerEndpoint::discoveredService({name ? name : "", type ? type : "",
                                            domain ? domain : "", interfaceName(interface),
                                            interface == AVAHI_IF_UNSPEC ? 0 : interface});
}

/// The tracker's key of a service instance: by interface index, which stays the same while the
/// interface's name may no longer be found (an unplugged adapter).
std::string trackerKey(const PeerEndpoint& endpoint) {
    // Without an interface index the endpoint's own description is the key. Otherwise name "Room
    // A", type "_t._tcp", domain "local" on index 3 gives "Room A._t._tcp.local#3".
    if (endpoint.kind != PeerEndpoint::Kind::service || endpoint.service.interfaceIndex == 0)
        return endpoint.description();
    const auto& service = endpoint.service;
    return service.name + "." + service.type + "." + service.domain + "#" +
           std::to_string(service.interfaceIndex);
}

// Each item is copied using its stored size, so the text need not be zero-terminated; a null list
// yields an empty vector.
std::vector<std::string> txtStrings(AvahiStringList* list) {
    std::vector<std::string> entries;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                             avahi_string_list_get_size(item));
    }
    // Avahi hands the list out in reverse order of the record; keep the record's order so the
    // first occurrence of a key wins.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

// Owners of Avahi handles. Declared poll, client, then browser and resolvers, they are freed
// in reverse on every way out.
struct FreeSimplePoll {
    void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct FreeClient {
    void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct FreeResolver {
    void operator()(AvahiServiceResolver* resolver) const { avahi_service_resolver_free(resolver); }
};
using SimplePollHandle = std::unique_ptr<AvahiSimplePoll, FreeSimplePoll>;
using ClientHandle = std::unique_ptr<AvahiClient, FreeClient>;
using ResolverHandle = std::unique_ptr<AvahiServiceResolver, FreeResolver>;
struct FreeThreadedPoll {
    void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct FreeBrowser {
    void operator()(AvahiServiceBrowser* browser) const { avahi_service_browser_free(browser); }
};
struct FreeEntryGroup {
    void operator()(AvahiEntryGroup* group) const { avahi_entry_group_free(group); }
};
/// Frees a timeout through the poll it was made on; the poll outlives it.
struct FreeTimeout {
    // Must be set when the handle is built: the default null api would be called through when the
    // timeout is freed.
    const AvahiPoll* api = nullptr;
    void operator()(AvahiTimeout* timeout) const { api->timeout_free(timeout); }
};
using ThreadedPollHandle = std::unique_ptr<AvahiThreadedPoll, FreeThreadedPoll>;
using BrowserHandle = std::unique_ptr<AvahiServiceBrowser, FreeBrowser>;
using EntryGroupHandle = std::unique_ptr<AvahiEntryGroup, FreeEntryGroup>;
using TimeoutHandle = std::unique_ptr<AvahiTimeout, FreeTimeout>;

void logBrowserFailure(const std::string& reason) {
    DiagLog::log("Browser 發現失敗: " + reason);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TXT and tracker

PeerBrowser::TXTData PeerBrowser::readTXT(const std::optional<std::vector<std::string>>& record) {
    // An absent record gives a TXTData with defaults. Keys are lowercased, an entry without '='
    // gets an empty value, and emplace keeps the first of duplicate keys: ["Role=X", "role=Y",
    // "id="] stores role "X" and id "", and leaves nodeID unset because the id is empty.
    TXTData data;
    if (!record) return data;
    for (const std::string& entry : *record) {
        const auto equals = entry.find('=');
        // With no '=', substr(0, npos) takes the whole entry as the key.
        std::string key = lowerCased(entry.substr(0, equals));
        if (key.empty()) continue;  // malformed entry: no key
        std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        data.txt.emplace(std::move(key), std::move(value));
    }
    if (auto it = data.txt.find("role"); it != data.txt.end()) {
        // A role value that does not parse falls back to student; without a role key the role
        // keeps TXTData's default.
        data.role =
            peerNodeRoleFromRawValue(lowerCased(it->second)).value_or(PeerNodeRole::student);
    }
    if (auto it = data.txt.find("id"); it != data.txt.end() && !it->second.empty()) {
        data.nodeID = it->second;
    }
    return data;
}

// Records one address family of an instance. The endpoint is taken only from the first family
// seen, and a family already present is not added twice.
void PeerBrowser::Tracker::added(const PeerEndpoint& endpoint, int protocol) {
    Entry& entry = entries[trackerKey(endpoint)];
    if (entry.protocols.empty()) entry.endpoint = endpoint;
    if (std::find(entry.protocols.begin(), entry.protocols.end(), protocol) ==
        entry.protocols.end()) {
        entry.protocols.push_back(protocol);
    }
}

// Registering the family first lets a resolution that arrives before or without a browser NEW
// still create the entry. The first resolution yields found then discovered; later ones yield
// discovered only when the peer differs from the last reported one.
std::vector<PeerBrowser::Tracker::Event> PeerBrowser::Tracker::resolved(
    const PeerEndpoint& endpoint, const std::string& name, int protocol,
    const std::optional<std::vector<std::string>>& record) {
    added(endpoint, protocol);
    // Looked up again because added may just have inserted the entry.
    Entry& entry = entries[trackerKey(endpoint)];
    TXTData data = readTXT(record);
    // The peer always carries the stored endpoint of the first family, so IPv4 and IPv6
    // resolutions of one instance compare equal when their TXT matches.
    DiscoveredPeer peer{entry.endpoint, name, data.role, std::move(data.nodeID),
                        std::move(data.txt)};
    std::vector<Event> events;
    if (!entry.reported) {
        events.push_back({Event::Kind::found, peer});
        events.push_back({Event::Kind::discovered, peer});
        entry.reported = std::move(peer);
    } else if (*entry.reported != peer) {
        // Another family's resolution of an unchanged record says nothing new; a role, id or
        // any other key that differs is reported again (never as a new find).
        events.push_back({Event::Kind::discovered, peer});
        entry.reported = std::move(peer);
    }
    return events;
}

// An unknown instance yields nothing. An instance seen over two families stays after the first
// family's remove with no event; the second remove erases it and reports lost, but only if it had
// been reported, carrying just the endpoint and last name.
std::vector<PeerBrowser::Tracker::Event> PeerBrowser::Tracker::removed(const PeerEndpoint& endpoint,
                                                                       int protocol) {
    std::vector<Event> events;
    auto it = entries.find(trackerKey(endpoint));
    if (it == entries.end()) return events;
    auto& protocols = it->second.protocols;
    protocols.erase(std::remove(protocols.begin(), protocols.end(), protocol), protocols.end());
    if (!protocols.empty()) return events;
    if (it->second.reported) {
        DiscoveredPeer peer;
        peer.endpoint = it->second.endpoint;
        peer.name = it->second.reported->name;
        events.push_back({Event::Kind::lost, std::move(peer)});
    }
    entries.erase(it);
    return events;
}

// ---------------------------------------------------------------------------------------------
// Browser

namespace {

// State the owner and every queued event share. generation identifies the current session;
// handlers and generation are read and written only under stateLock.
struct Shared {
    std::mutex stateLock;
    std::uint64_t generation = 0;
    PeerBrowser::FoundHandler onPeerFound;
    PeerBrowser::DiscoveredHandler onPeerDiscovered;
    PeerBrowser::LostHandler onPeerLost;
};

/// One running browser: its own threaded poll, client, service browser and resolvers. Every
/// Avahi callback runs on the poll's thread; the resulting events hop to the serial queue.
class BrowseSession {
  public:
    // target is bound through this->queue because the queue parameter has already been moved into
    // the member; the caller's loop, when given, must outlive the session.
    BrowseSession(std::weak_ptr<Shared> shared, std::shared_ptr<SerialQueue> queue,
                  EventLoop* callbackLoop, std::uint64_t generation)
        : shared(std::move(shared))
        , queue(std::move(queue))
        , target(callbackLoop != nullptr ? *callbackLoop : *this->queue)
        , generation(generation) {}

    ~BrowseSession() {
        // No callback runs once the poll thread stops; the handles then go in reverse order.
        if (poll) avahi_threaded_poll_stop(poll.get());
    }

    // Each failing step posts a failure and returns, leaving the later handles null; such a
    // session stays in place until the next start or stop. The poll thread starts only once client
    // and browser exist.
    void begin() {
        poll.reset(avahi_threaded_poll_new());
        if (!poll) {
            postFailure("could not create the Avahi event loop");
            return;
        }
        int error = 0;
        client.reset(avahi_client_new(avahi_threaded_poll_get(poll.get()), AvahiClientFlags(0),
                                      &BrowseSession::clientCallback, this, &error));
        if (!client) {
            postFailure(avahi_strerror(error));
            return;
        }
        browser.reset(avahi_service_browser_new(
            client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, avahiServiceType().c_str(), nullptr,
            AvahiLookupFlags(0), &BrowseSession::browseCallback, this));
        if (!browser) {
            postFailure(avahi_strerror(avahi_client_errno(client.get())));
            return;
        }
        if (avahi_threaded_poll_start(poll.get()) < 0)
            postFailure("could not start the Avahi event loop");
    }

  private:
    using Events = std::vector<PeerBrowser::Tracker::Event>;

    // One resolver per interface, protocol and name, in the form "<interface>/<protocol>/<name>",
    // so the same instance on two families or interfaces gets separate resolvers.
    static std::string resolverKey(AvahiIfIndex interface, AvahiProtocol protocol,
                                   const char* name) {
        return std::to_string(interface) + "/" + std::to_string(protocol) + "/" + name;
    }

    // Only a client failure is acted on; every other state is ignored by the browser.
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<BrowseSession*>(context);
        if (state == AVAHI_CLIENT_FAILURE)
            self->postFailure(avahi_strerror(avahi_client_errno(client)));
    }

    static void browseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                               AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                               const char* type, const char* domain, AvahiLookupResultFlags,
                               void* context) {
        auto* self = static_cast<BrowseSession*>(context);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                const PeerEndpoint endpoint = serviceEndpoint(interface, name, type, domain);
                // The family is recorded even when a resolver for this key already exists.
                self->tracker.added(endpoint, protocol);
                const std::string key = resolverKey(interface, protocol, name);
                // A repeated NEW for the same interface, protocol and name keeps the existing
                // resolver.
                if (self->resolvers.count(key)) break;
                // The resolver stays open: Avahi reports later TXT changes through it.
                AvahiServiceResolver* resolver = avahi_service_resolver_new(
                    avahi_service_browser_get_client(browser), interface, protocol, name, type,
                    domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                    &BrowseSession::resolveCallback, self);
                // If the resolver cannot be created the instance stays tracked but unresolved, so
                // no found event is ever posted for it.
                if (resolver) self->resolvers.emplace(key, ResolverHandle(resolver));
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                const std::string key = resolverKey(interface, protocol, name);
                // The resolver is freed before the tracker forgets the family, so no resolution
                // for it can follow the lost event.
                self->resolvers.erase(key);
                self->post(self->tracker.removed(serviceEndpoint(interface, name, type, domain),
                                                 protocol));
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                self->postFailure(
                    avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
                break;
            // Cache markers carry no instance and need no action.
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
            case AVAHI_BROWSER_ALL_FOR_NOW:
                break;
        }
    }

    static void resolveCallback(AvahiServiceResolver*, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                const char* type, const char* domain, const char*,
                                const AvahiAddress*, uint16_t, AvahiStringList* txt,
                                AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<BrowseSession*>(context);
        // A resolution that fails (the service vanished meanwhile, or a slow responder) reports
        // nothing: the browser's remove follows, or a later resolution succeeds.
        if (event != AVAHI_RESOLVER_FOUND) return;
        // With no TXT list the record stays empty and readTXT yields its defaults.
        std::optional<std::vector<std::string>> record;
        if (txt) record = txtStrings(txt);
        self->post(self->tracker.resolved(serviceEndpoint(interface, name, type, domain),
                                          name ? name : "", protocol, record));
    }

    // Runs on the poll thread; the batch is handled later on the target. The job drops everything
    // if the owner's state is gone or the session is no longer current. Handlers are copied under
    // the lock and called outside it, so a handler may call start, stop or a setter without
    // deadlocking on the non-recursive mutex.
    void post(Events events) {
        if (events.empty()) return;
        target.post([weak = shared, generation = generation, events = std::move(events)] {
            auto state = weak.lock();
            if (!state) return;
            PeerBrowser::FoundHandler found;
            PeerBrowser::DiscoveredHandler discovered;
            PeerBrowser::LostHandler lost;
            {
                std::lock_guard lock(state->stateLock);
                if (state->generation != generation) return;
                found = state->onPeerFound;
                discovered = state->onPeerDiscovered;
                lost = state->onPeerLost;
            }
            // found receives endpoint and name, discovered the whole peer, lost only the endpoint.
            for (const auto& event : events) {
                using Kind = PeerBrowser::Tracker::Event::Kind;
                switch (event.kind) {
                    case Kind::found:
                        if (found) found(event.peer.endpoint, event.peer.name);
                        break;
                    case Kind::discovered:
                        if (discovered) discovered(event.peer);
                        break;
                    case Kind::lost:
                        if (lost) lost(event.peer.endpoint);
                        break;
                }
                // A callback may have stopped or restarted the browser: drop the rest.
                std::lock_guard lock(state->stateLock);
                if (state->generation != generation) return;
            }
        });
    }

    // Failures are only logged, and only while this session is still the current one.
    void postFailure(std::string reason) {
        target.post([weak = shared, generation = generation, reason = std::move(reason)] {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->stateLock);
                if (state->generation != generation) return;
            }
            logBrowserFailure(reason);
        });
    }

    // Weak, so a session or a queued job never keeps the owner's state alive.
    std::weak_ptr<Shared> shared;
    // Held so the queue that target may refer to outlives the session.
    std::shared_ptr<SerialQueue> queue;
    EventLoop& target;  // the queue, or the loop the owner chose
    const std::uint64_t generation;
    // Declared before the other handles, so it is destroyed after them.
    ThreadedPollHandle poll;
    ClientHandle client;
    BrowserHandle browser;
    std::map<std::string, ResolverHandle> resolvers;
    // Every tracker call comes from an Avahi callback on the poll thread.
    PeerBrowser::Tracker tracker;  // touched only on the poll thread
};

}  // namespace

struct PeerBrowser::Impl {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    // One queue for the owner's whole life, shared by every session it starts.
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("velmora.bonjour.browser");
    EventLoop* callbackLoop = nullptr;
    std::unique_ptr<BrowseSession> session;  // guarded by shared->stateLock
};

// A null loop sends events to the browser's own serial queue.
PeerBrowser::PeerBrowser(EventLoop* callbackLoop) : impl(std::make_unique<Impl>()) {
    impl->callbackLoop = callbackLoop;
}

PeerBrowser::~PeerBrowser() {
    stop();
    // Queued events hold only a weak reference to the shared state: they do nothing now.
}

void PeerBrowser::start() {
    std::unique_ptr<BrowseSession> old;
    BrowseSession* fresh = nullptr;
    {
        std::lock_guard lock(impl->shared->stateLock);
        old = std::move(impl->session);
        // The new number marks the session's events; anything queued under the old number is
        // dropped. start gives 1, stop gives 2, start again 3, and events tagged 1 or 2 never
        // reach a handler.
        const std::uint64_t generation = ++impl->shared->generation;
        impl->session = std::make_unique<BrowseSession>(impl->shared, impl->queue,
                                                        impl->callbackLoop, generation);
        fresh = impl->session.get();
        // The poll thread starts inside begin(); it takes no lock of ours, so starting it here
        // keeps a concurrent stop() from freeing the session half-built.
        fresh->begin();
    }
    old.reset();  // cancels the old browser outside the lock
}

// Bumps the generation even with no session, so calling it twice is harmless; the old session is
// destroyed at scope end, after the lock is released.
void PeerBrowser::stop() {
    std::unique_ptr<BrowseSession> old;
    {
        std::lock_guard lock(impl->shared->stateLock);
        old = std::move(impl->session);
        ++impl->shared->generation;
    }
}

// A batch already running keeps the handler copies it took; the new handler applies from the next
// batch.
void PeerBrowser::setOnPeerFound(FoundHandler handler) {
    std::lock_guard lock(impl->shared->stateLock);
    impl->shared->onPeerFound = std::move(handler);
}

void PeerBrowser::setOnPeerDiscovered(DiscoveredHandler handler) {
    std::lock_guard lock(impl->shared->stateLock);
    impl->shared->onPeerDiscovered = std::move(handler);
}

void PeerBrowser::setOnPeerLost(LostHandler handler) {
    std::lock_guard lock(impl->shared->stateLock);
    impl->shared->onPeerLost = std::move(handler);
}

// Counts every start and stop made on this browser.
std::uint64_t PeerBrowser::generation() const {
    std::lock_guard lock(impl->shared->stateLock);
    return impl->shared->generation;
}

// ---------------------------------------------------------------------------------------------
// Advertiser

struct PeerAdvertiser::Impl {
    mutable std::mutex lock;  // guards the fields below against the caller's thread
    std::string name;
    // Fixed at construction; every publish uses it.
    std::uint16_t port = 0;
    // "key=value" strings in the order they are published.
    std::vector<std::string> txt;
    // Set when the group is established, cleared on any client failure.
    bool isEstablished = false;
    // Freed in reverse, after the poll thread has stopped: the timer and the group before the
    // client, the client before the poll.
    ThreadedPollHandle poll;
    ClientHandle client;
    EntryGroupHandle group;
    // Created on the first daemon loss and re-armed on later ones rather than remade.
    TimeoutHandle reconnectTimer;

    // Poll thread, or with the poll locked before it runs.
    void connect() {
        // connect replaces any client held; callers clear the old one first or call it before one
        // exists.
        int error = 0;
        // No-fail: keep trying while the daemon is away and publish when it comes.
        AvahiClient* made =
            avahi_client_new(avahi_threaded_poll_get(poll.get()), AVAHI_CLIENT_NO_FAIL,
                             &Impl::clientCallback, this, &error);
        // The callback may have taken the client already; a failed avahi_client_new has freed it.
        [[maybe_unused]] AvahiClient* early = client.release();
        client.reset(made);
        if (!made) DiagLog::log("Advertiser failed: " + std::string(avahi_strerror(error)));
    }

    // The daemon went away (restarted, upgraded): its client and entry group are dead and
    // cannot be revived. Make a new client from a timer, outside the dying client's callback.
    static void reconnectCallback(AvahiTimeout*, void* context) {
        // The group is freed before the client it belongs to; the timer itself stays allocated for
        // reuse.
        auto* self = static_cast<Impl*>(context);
        self->group.reset();
        self->client.reset();
        self->connect();
    }

    static void clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<Impl*>(context);
        if (state == AVAHI_CLIENT_S_RUNNING) {
            // The running state can arrive while avahi_client_new is still executing, before
            // client is set, so the client is adopted here for publish to use.
            if (!self->client) self->client.reset(client);  // before avahi_client_new returns
            self->publish();
        } else if (state == AVAHI_CLIENT_FAILURE) {
            {
                std::lock_guard guard(self->lock);
                self->isEstablished = false;
            }
            const int error = avahi_client_errno(client);
            if (error == AVAHI_ERR_DISCONNECTED) {
                DiagLog::log("Advertiser lost the mDNS daemon; publishing again when it is back");
                const AvahiPoll* api = avahi_threaded_poll_get(self->poll.get());
                // A zeroed time is already past, so the timeout fires on the poll's next pass.
                struct timeval now {};
                if (self->reconnectTimer)
                    api->timeout_update(self->reconnectTimer.get(), &now);
                else
                    self->reconnectTimer = TimeoutHandle(
                        api->timeout_new(api, &now, &Impl::reconnectCallback, self), {api});
                return;
            }
            // Any other failure is only logged; no reconnect is scheduled.
            DiagLog::log("Advertiser failed: " + std::string(avahi_strerror(error)));
        } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            // The group is cleared here; when the client is running again its callback publishes
            // anew.
            if (self->group) avahi_entry_group_reset(self->group.get());
        }
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Impl*>(context);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            std::lock_guard guard(self->lock);
            self->isEstablished = true;
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            {
                std::lock_guard guard(self->lock);
                // Avahi derives the next candidate, for example "Room" becomes "Room #2"; name is
                // changed under the lock because publishedName reads it from other threads.
                char* next = avahi_alternative_service_name(self->name.c_str());
                self->name = next;
                avahi_free(next);
            }
            avahi_entry_group_reset(group);
            // Re-adds the service under the new name with the reused group.
            self->publish();
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            DiagLog::log("Advertiser failed: " + std::string(avahi_strerror(avahi_client_errno(
                                                     avahi_entry_group_get_client(group)))));
        }
    }

    // avahi_string_list_add prepends, so walking txt backwards yields a list in txt's order. An
    // empty txt gives a null list; the caller frees it, and must hold lock.
    AvahiStringList* txtList() {
        AvahiStringList* list = nullptr;
        for (auto it = txt.rbegin(); it != txt.rend(); ++it)
            list = avahi_string_list_add(list, it->c_str());
        return list;
    }

    // Runs on the poll thread or with the poll locked.
    void publish() {
        if (!client) return;
        if (!group) group.reset(avahi_entry_group_new(client.get(), &Impl::groupCallback, this));
        if (!group) return;
        std::string currentName;
        AvahiStringList* list = nullptr;
        {
            std::lock_guard guard(lock);
            currentName = name;
            list = txtList();
        }
        int result = avahi_entry_group_add_service_strlst(
            group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            currentName.c_str(), avahiServiceType().c_str(), nullptr, nullptr, port, list);
        avahi_string_list_free(list);
        // Each collision takes the next alternative name and publishes again, until the add no
        // longer collides.
        if (result == AVAHI_ERR_COLLISION) {
            {
                std::lock_guard guard(lock);
                char* next = avahi_alternative_service_name(name.c_str());
                name = next;
                avahi_free(next);
            }
            avahi_entry_group_reset(group.get());
            publish();
            return;
        }
        // Commit runs only if the add succeeded; either failure is logged and the group is left as
        // is.
        if (result < 0 || avahi_entry_group_commit(group.get()) < 0) {
            DiagLog::log("Advertiser failed: " +
                         std::string(avahi_strerror(avahi_client_errno(client.get()))));
        }
    }
};

namespace {
// role comes first, id only when non-empty, then extras in the map's key order: id "n1" with
// extras {b:2, a:1} gives role=…, id=n1, a=1, b=2. Since readTXT keeps the first key, an extra
// named role or id loses to the earlier entry.
std::vector<std::string> advertisedTXT(PeerNodeRole role, const std::string& nodeID,
                                       const std::map<std::string, std::string>& extra) {
    std::vector<std::string> txt{"role=" + std::string(rawValue(role))};
    if (!nodeID.empty()) txt.push_back("id=" + nodeID);
    for (const auto& [key, value] : extra) txt.push_back(key + "=" + value);
    return txt;
}
}  // namespace

// Without a poll the advertiser stays inert: updateTXT returns at once and established stays
// false. The poll thread starts only if connect produced a client.
PeerAdvertiser::PeerAdvertiser(std::string serviceName, std::uint16_t port, PeerNodeRole role,
                               std::string nodeID)
    : impl(std::make_unique<Impl>()) {
    impl->name = std::move(serviceName);
    impl->port = port;
    impl->txt = advertisedTXT(role, nodeID, {});
    impl->poll.reset(avahi_threaded_poll_new());
    if (!impl->poll) return;
    impl->connect();
    if (impl->client) avahi_threaded_poll_start(impl->poll.get());
}

// Stopping the poll first means no callback touches impl while its handles are freed.
PeerAdvertiser::~PeerAdvertiser() {
    // The handles go with impl, once no callback can run any more.
    if (impl->poll) avahi_threaded_poll_stop(impl->poll.get());
}

// Holding the poll lock keeps callbacks from running meanwhile. The new TXT is stored in any case,
// so the next publish uses it; a published service is updated in place without re-adding.
void PeerAdvertiser::updateTXT(PeerNodeRole role, std::string nodeID,
                               std::map<std::string, std::string> extra) {
    if (!impl->poll) return;
    avahi_threaded_poll_lock(impl->poll.get());
    std::string currentName;
    AvahiStringList* list = nullptr;
    {
        std::lock_guard guard(impl->lock);
        impl->txt = advertisedTXT(role, nodeID, extra);
        currentName = impl->name;
        list = impl->txtList();
    }
    if (impl->group && !avahi_entry_group_is_empty(impl->group.get())) {
        avahi_entry_group_update_service_txt_strlst(
            impl->group.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            currentName.c_str(), avahiServiceType().c_str(), nullptr, list);
    }
    avahi_string_list_free(list);
    avahi_threaded_poll_unlock(impl->poll.get());
}

bool PeerAdvertiser::established() const {
    std::lock_guard guard(impl->lock);
    return impl->isEstablished;
}

// After collisions this is the alternative name actually in use, not the one given at
// construction.
std::string PeerAdvertiser::publishedName() const {
    std::lock_guard guard(impl->lock);
    return impl->name;
}

// ---------------------------------------------------------------------------------------------
// Resolving a service endpoint

namespace {

void logResolveFailure(const PeerEndpoint::Service& service, const std::string& reason) {
    DiagLog::log("Resolving \"" + service.name + "\" failed: " + reason);
}

}  // namespace

// Blocks the calling thread for at most timeoutMillis on a private simple poll; the resolver
// callback writes into the stack Result. Returns an endpoint only when an address is found, and
// logs every other outcome.
std::optional<PeerEndpoint> resolvePeerService(const PeerEndpoint::Service& service,
                                               int timeoutMillis) {
    struct Result {
        bool done = false;
        std::optional<PeerEndpoint> endpoint;
        std::string failure;
    } result;
    SimplePollHandle poll(avahi_simple_poll_new());
    if (!poll) return std::nullopt;
    int error = 0;
    // No client callback: a failing daemon shows up through the resolver or a timeout.
    ClientHandle client(avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0),
                                         nullptr, nullptr, &error));
    if (!client) {
        logResolveFailure(service, avahi_strerror(error));
        return std::nullopt;
    }
    AvahiIfIndex interface = AVAHI_IF_UNSPEC;
    // A stored index wins, then a name still found on the system, otherwise any interface.
    if (service.interfaceIndex > 0) {
        interface = static_cast<AvahiIfIndex>(service.interfaceIndex);
    } else if (!service.interfaceName.empty()) {
        if (unsigned index = if_nametoindex(service.interfaceName.c_str()))
            interface = static_cast<AvahiIfIndex>(index);
    }
    std::string type = service.type;
    // The DNS-SD trailing dot is stripped as avahiServiceType does.
    if (!type.empty() && type.back() == '.') type.pop_back();
    ResolverHandle resolver(avahi_service_resolver_new(
        client.get(), interface, AVAHI_PROTO_UNSPEC, service.name.c_str(), type.c_str(),
        service.domain.empty() ? nullptr : service.domain.c_str(), AVAHI_PROTO_UNSPEC,
        AvahiLookupFlags(0),
        [](AvahiServiceResolver* lookup, AvahiIfIndex ifIndex, AvahiProtocol,
           AvahiResolverEvent event, const char*, const char*, const char*, const char*,
           const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
           void* context) {
            auto* out = static_cast<Result*>(context);
            out->done = true;
            // A found event without an address and a failure event both end the wait with a reason
            // and no endpoint.
            if (event != AVAHI_RESOLVER_FOUND || !address) {
                out->failure = event == AVAHI_RESOLVER_FOUND
                                   ? "no address"
                                   : avahi_strerror(avahi_client_errno(
                                         avahi_service_resolver_get_client(lookup)));
                return;
            }
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            std::string host = text;
            // A link-local IPv6 address is only usable with its interface scope.
            if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0) {
                const std::string scope = interfaceName(ifIndex);
                if (!scope.empty()) host += "%" + scope;
            }
            out->endpoint = PeerEndpoint::hostPort(std::move(host), port);
        },
        &result));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    // Stops when the callback ran, the deadline passed or an iteration failed; a null resolver
    // skips waiting.
    while (resolver && !result.done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        // Waits at most 100 ms per pass so the deadline is checked again: a 250 ms timeout waits
        // about 100, 100, then 50 ms.
        if (avahi_simple_poll_iterate(poll.get(),
                                      static_cast<int>(std::min<long long>(left, 100))) != 0)
            break;
    }
    // A null resolver means creation failed, and the client's error explains why.
    if (!resolver) {
        result.failure = avahi_strerror(avahi_client_errno(client.get()));
    } else if (!result.done) {
        result.failure = "no answer within " + std::to_string(timeoutMillis) + " ms";
    }
    if (!result.endpoint) logResolveFailure(service, result.failure);
    return result.endpoint;
}

// ---------------------------------------------------------------------------------------------
// The resolver connections use for service endpoints

namespace {

/// A few named queues that resolve service endpoints. A lookup blocks for up to a few seconds,
/// so it never runs on a connection's queue; several queues let a room of students resolve at
/// once. The queues are joined at exit.
class ResolverPool {
  public:
    static constexpr std::size_t size = 4;

    ResolverPool() {
        // All four queues share one label.
        for (auto& queue : queues) queue = std::make_unique<SerialQueue>("velmora.bonjour.resolve");
    }

    void resolve(const PeerEndpoint& endpoint,
                 std::function<void(std::optional<PeerEndpoint>)> done) {
        // The atomic counter hands queues out in turn, 0, 1, 2, 3, 0, also to concurrent callers.
        const std::size_t index = next.fetch_add(1) % size;
        // The service is copied into the job; done runs on the pool queue, not on the caller's
        // thread.
        queues[index]->post([service = endpoint.service, done = std::move(done)] {
            done(resolvePeerService(service));
        });
    }

  private:
    std::array<std::unique_ptr<SerialQueue>, size> queues;
    std::atomic<std::size_t> next{0};
};

}  // namespace

PeerTransport::ServiceResolver avahiServiceResolver() {
    // Built on first call and shared by every resolver this returns, for the rest of the program.
    static ResolverPool pool;
    return [](const PeerEndpoint& endpoint, std::function<void(std::optional<PeerEndpoint>)> done) {
        pool.resolve(endpoint, std::move(done));
    };
}

}  // namespace velmora

#include "multicast/MulticastTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastDatagramWriter.h"
#include "ops/DiagLog.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

constexpr auto receiverStopWait = std::chrono::milliseconds(300);
constexpr std::size_t receiveBufferSize = 65'536;

std::uint32_t randomMessageID() {
    static std::mutex mutex;
    static std::mt19937 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return std::uniform_int_distribution<std::uint32_t>(1, 0xFFFF'FFFFu)(engine);
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

/// One started receiver: its descriptors, closed exactly once by whichever of the loop and
/// `stop` gets there first, and the signal that the loop has ended.
struct ReceiverContext {
    std::uint64_t generation = 0;
    UniqueFd fd;
    UniqueFd wakeRead;
    std::atomic<std::thread::id> threadId;

    std::mutex fdLock;
    bool fdClosed = false;

    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;

    void closeOnce() {
        std::lock_guard lock(fdLock);
        if (fdClosed) return;
        fd.reset();
        wakeRead.reset();
        fdClosed = true;
    }
    void shutdownSocket() {
        std::lock_guard lock(fdLock);
        if (!fdClosed) ::shutdown(fd.get(), SHUT_RDWR);
    }
    void markDone() {
        {
            std::lock_guard lock(doneMutex);
            done = true;
        }
        doneSignal.notify_all();
    }
    void waitDone(std::chrono::milliseconds limit) {
        std::unique_lock lock(doneMutex);
        doneSignal.wait_for(lock, limit, [this] { return done; });
    }
};

}  // namespace

struct MulticastTransport::State {
    // Send side, guarded by sendLock.
    std::mutex sendLock;
    // Shared with the sends in flight: the socket closes after the last of them.
    std::shared_ptr<const UniqueFd> sendSocket;
    sockaddr_in sendAddr{};
    std::uint32_t nextMessageID = 1;
    std::uint64_t sendGeneration = 0;
    int pendingSendCount = 0;
    std::shared_ptr<SerialQueue> sendQueue =
        std::make_shared<SerialQueue>("velmora.multicast.send");
    MulticastDatagramBuilder builder;  // used on the send queue only

    std::mutex lifecycleLock;

    // Receive side, guarded by recvLock.
    std::mutex recvLock;
    std::uint64_t recvGeneration = 0;
    std::shared_ptr<ReceiverContext> recvContext;
    UniqueFd recvWakeWrite;
    bool recvRunning = false;
    DataHandler onData;
    std::function<bool(ByteSpan)> dropFilter;

    /// Counts a send in when the queue has room for it: the generation it belongs to.
    std::optional<std::uint64_t> admitSend(ByteSpan payload);
    void performSend(const Bytes& payload, std::uint64_t generation);
    void stop();
    static void receiveLoop(std::weak_ptr<State> weak, std::shared_ptr<ReceiverContext> context);
    /// Reads and hands on the datagrams queued on the socket; false when the loop must end.
    static bool readQueued(State& self, const ReceiverContext& context,
                           ChunkReassembler& reassembler, std::vector<std::uint8_t>& buffer);
};

// ---- Group -----------------------------------------------------------------------------------

std::string MulticastTransport::group() {
    const auto stored = Settings::shared()->value(groupSettingKey);
    if (stored) {
        if (const auto* text = std::get_if<std::string>(&*stored)) {
            const std::string value = trimmed(*text);
            if (!value.empty() && InterfaceSelection::parseIPv4(value)) return value;
        }
    }
    return std::string(defaultGroup);
}

// ---- Sockets ---------------------------------------------------------------------------------

namespace {

/// The buffer size the kernel holds for the socket. Linux doubles what it is asked for (the
/// extra half is its own bookkeeping) and reports the doubled value: half of it is the figure
/// comparable with the size asked for.
int effectiveBuffer(int fd, int option) {
    int doubled = 0;
    socklen_t length = sizeof doubled;
    if (::getsockopt(fd, SOL_SOCKET, option, &doubled, &length) != 0) return 0;
    return doubled / 2;
}

}  // namespace

std::optional<int> MulticastTransport::configureSocketBuffer(
    int fd, int option, std::initializer_list<int> preferredSizes, bool mayForce) {
    // Linux never refuses a size: it silently caps it at net.core.wmem_max / rmem_max, so
    // each size is read back. The …FORCE options pass the cap for a privileged process
    // (CAP_NET_ADMIN); for others the cap is what the administrator allows.
    const bool send = option == SO_SNDBUF;
    const int forceOption = send ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
    std::optional<int> obtained;
    for (int size : preferredSizes) {
        const bool set =
            (mayForce && ::setsockopt(fd, SOL_SOCKET, forceOption, &size, sizeof size) == 0) ||
            ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0;
        if (!set) continue;
        obtained = effectiveBuffer(fd, option);
        if (*obtained >= size) break;
    }
    const int wanted = preferredSizes.size() ? *preferredSizes.begin() : 0;
    if (obtained && *obtained < wanted) {
        // Smaller sizes gain nothing under the cap: ask for the largest again to hold the cap.
        ::setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted);
        obtained = effectiveBuffer(fd, option);
    }
    std::string line = std::string("組播") + (send ? "發送" : "接收") + "緩衝區：要求 " +
                       std::to_string(wanted) + " 位元組，取得 " +
                       (obtained ? std::to_string(*obtained) : std::string("（系統預設）")) +
                       " 位元組";
    if (obtained && *obtained < wanted) {
        line += std::string("（受 ") + (send ? "net.core.wmem_max" : "net.core.rmem_max") +
                " 限制；管理員可調高此值）";
    }
    DiagLog::log(std::move(line));
    return obtained;
}

namespace {

/// A send socket, or why there is none.
struct SenderSocket {
    UniqueFd fd;
    std::string failure;
};

SenderSocket openSender(std::optional<std::string_view> ifaceIP, std::uint8_t ttl) {
    SenderSocket result;
    const bool explicitInterface = ifaceIP && !ifaceIP->empty();
    if (explicitInterface && !InterfaceSelection::parseIPv4(*ifaceIP)) {
        result.failure = "組播網路介面位址無效：" + std::string(*ifaceIP);
        return result;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        result.failure = "無法建立組播 socket（errno=" + std::to_string(errno) + "）";
        return result;
    }
    const unsigned char ttlValue = ttl;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttlValue, sizeof ttlValue);
    // The teacher's own machine receives its stream too.
    const unsigned char loop = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    MulticastTransport::configureSocketBuffer(fd.get(), SO_SNDBUF, {2'097'152, 1'048'576, 524'288});
    const std::uint32_t iface = MulticastTransport::resolveLANInterfaceAddr(ifaceIP);
    if (iface != 0) {
        in_addr out{};
        out.s_addr = iface;
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 &&
            explicitInterface) {
            result.failure = "無法使用組播網路介面 " + std::string(*ifaceIP) +
                             "（errno=" + std::to_string(errno) + "）";
            return result;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = iface;
        // A failed bind leaves the kernel to pick the source address; sending still works.
        (void)::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    result.fd = std::move(fd);
    return result;
}

/// The group as a destination; none unless it is a dotted IPv4 multicast address.
std::optional<std::uint32_t> multicastGroupAddress(const std::string& group) {
    const auto parsed = InterfaceSelection::parseIPv4(group);
    if (!parsed || !IN_MULTICAST(ntohl(*parsed))) return std::nullopt;
    return parsed;
}

}  // namespace

std::optional<int> MulticastTransport::makeSender(std::optional<std::string_view> ifaceIP,
                                                  std::uint8_t ttl) {
    SenderSocket socket = openSender(ifaceIP, ttl);
    if (!socket.fd) return std::nullopt;
    return socket.fd.release();
}

std::optional<int> MulticastTransport::makeReceiver(std::string_view groupAddress,
                                                    std::uint16_t port,
                                                    std::optional<std::string_view> ifaceIP) {
    const auto groupAddr = InterfaceSelection::parseIPv4(groupAddress);
    if (!groupAddr) return std::nullopt;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    configureSocketBuffer(fd.get(), SO_RCVBUF, {4'194'304, 2'097'152, 786'432});
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return std::nullopt;
    // Linux otherwise hands this socket every group joined anywhere on the machine for this
    // port (a second stream, the probe of another console): take only our own membership.
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = *groupAddr;
    membership.imr_interface.s_addr = resolveLANInterfaceAddr(ifaceIP);
    if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) !=
        0) {
        const int error = errno;
        DiagLog::log("組播加入群組失敗 (" + std::string(groupAddress) + ":" + std::to_string(port) +
                     "): errno=" + std::to_string(error));
        return std::nullopt;
    }
    return fd.release();
}

// ---- Lifecycle -------------------------------------------------------------------------------

MulticastTransport::MulticastTransport() : state(std::make_shared<State>()) {}

MulticastTransport::~MulticastTransport() {
    stop();
    // Every queued work item has run (the send socket is closed) before the state goes; the
    // receive loop holds the state only weakly.
    state->sendQueue->drain();
}

std::optional<std::string> MulticastTransport::startSender(std::uint16_t port,
                                                           std::optional<std::string> groupAddress,
                                                           std::optional<std::string> ifaceIP) {
    stop();
    const std::string groupText = groupAddress ? *groupAddress : group();
    const auto destination = multicastGroupAddress(groupText);
    SenderSocket socket;
    if (!destination) {
        socket.failure = "組播群組位址無效：" + groupText;
    } else {
        socket = openSender(ifaceIP ? std::optional<std::string_view>(*ifaceIP) : std::nullopt, 1);
    }
    if (!socket.fd) {
        DiagLog::log("組播發送端建立失敗（埠 " + std::to_string(port) + "）：" + socket.failure);
        return socket.failure;
    }
    std::lock_guard lock(state->sendLock);
    state->sendGeneration += 1;
    state->pendingSendCount = 0;
    state->nextMessageID = randomMessageID();
    state->sendSocket = std::make_shared<const UniqueFd>(std::move(socket.fd));
    state->sendAddr = sockaddr_in{};
    state->sendAddr.sin_family = AF_INET;
    state->sendAddr.sin_addr.s_addr = *destination;
    state->sendAddr.sin_port = htons(port);
    return std::nullopt;
}

void MulticastTransport::startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP,
                                       DataHandler onData) {
    std::lock_guard lifecycle(state->lifecycleLock);
    stop();
    const auto fd = makeReceiver(
        group(), port, ifaceIP ? std::optional<std::string_view>(*ifaceIP) : std::nullopt);
    if (!fd) {
        DiagLog::log("組播接收啟動失敗（埠 " + std::to_string(port) + "）");
        return;
    }
    UniqueFd socket(*fd);
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_NONBLOCK | O_CLOEXEC) != 0) return;
    // Writes to the wake pipe never raise SIGPIPE: its write end is only ever closed, never
    // written, and the socket uses recv, so no signal set-up is needed.
    auto context = std::make_shared<ReceiverContext>();
    {
        std::lock_guard lock(state->recvLock);
        state->recvGeneration += 1;
        context->generation = state->recvGeneration;
        context->fd = std::move(socket);
        context->wakeRead = UniqueFd(pipeFDs[0]);
        state->recvContext = context;
        state->recvWakeWrite = UniqueFd(pipeFDs[1]);
        state->onData = std::move(onData);
        state->recvRunning = true;
    }
    std::thread thread(State::receiveLoop, std::weak_ptr<State>(state), context);
    ThreadName::set(thread, "velmora.mc." + std::to_string(port));
    thread.detach();
}

void MulticastTransport::stop() {
    state->stop();
}

void MulticastTransport::State::stop() {
    std::shared_ptr<ReceiverContext> context;
    UniqueFd wakeWrite;
    {
        std::lock_guard lock(recvLock);
        recvRunning = false;
        onData = nullptr;
        context = std::move(recvContext);
        recvContext.reset();
        wakeWrite = std::move(recvWakeWrite);
    }
    if (context) context->shutdownSocket();
    wakeWrite.reset();  // the read end reports hang-up
    if (context && context->threadId != std::this_thread::get_id()) {
        context->waitDone(receiverStopWait);
    }

    std::shared_ptr<const UniqueFd> old;
    {
        std::lock_guard lock(sendLock);
        sendGeneration += 1;
        pendingSendCount = 0;
        old = std::exchange(sendSocket, nullptr);
    }
    // Closes here, or after the send in flight that still holds it; queued work finds the
    // generation changed.
}

void MulticastTransport::drainSendQueue() {
    state->sendQueue->drain();
}

void MulticastTransport::setReceiveDropFilterForTesting(std::function<bool(ByteSpan)> filter) {
    std::lock_guard lock(state->recvLock);
    state->dropFilter = std::move(filter);
}

// ---- Sending ---------------------------------------------------------------------------------

void MulticastTransport::send(ByteSpan payload) {
    send(Bytes(payload.begin(), payload.end()));
}

void MulticastTransport::send(Bytes payload) {
    send(std::make_shared<const Bytes>(std::move(payload)));
}

void MulticastTransport::send(SharedBytes payload) {
    if (!payload) return;
    const auto generation = state->admitSend(*payload);
    if (!generation) return;
    std::weak_ptr<State> weak = state;
    state->sendQueue->post([weak, generation = *generation, data = std::move(payload)] {
        if (auto strong = weak.lock()) strong->performSend(*data, generation);
    });
}

std::optional<std::uint64_t> MulticastTransport::State::admitSend(ByteSpan payload) {
    const bool urgent = MulticastDatagram::isUrgent(payload);
    std::lock_guard lock(sendLock);
    if (!sendSocket) return std::nullopt;
    const int limit = urgent ? maxPendingTotalSends : maxPendingVideoSends;
    if (pendingSendCount >= limit) return std::nullopt;
    pendingSendCount += 1;
    return sendGeneration;
}

void MulticastTransport::State::performSend(const Bytes& payload, std::uint64_t generation) {
    std::shared_ptr<const UniqueFd> socket;
    sockaddr_in destination{};
    const auto plan = MulticastDatagram::plan(payload);
    std::uint32_t messageID = 0;
    {
        std::lock_guard lock(sendLock);
        if (pendingSendCount > 0) pendingSendCount -= 1;
        if (generation != sendGeneration || !sendSocket) return;
        socket = sendSocket;
        destination = sendAddr;
        if (plan == MulticastDatagram::Plan::chunked) {
            messageID = nextMessageID;
            nextMessageID += 1;  // wraps from 4 294 967 295 to 0
        }
    }
    const int fd = socket->get();
    switch (plan) {
        case MulticastDatagram::Plan::drop:
            return;
        case MulticastDatagram::Plan::direct:
            if (::sendto(fd, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
                const int error = errno;
                DiagLog::log("組播發送失敗: errno=" + std::to_string(error) +
                             " size=" + std::to_string(payload.size()));
            }
            return;
        case MulticastDatagram::Plan::chunked:
            break;
    }
    MulticastDatagramWriter::write(fd, destination, builder.build(payload, messageID));
}

// ---- Receiving -------------------------------------------------------------------------------

bool MulticastTransport::State::readQueued(State& self, const ReceiverContext& context,
                                           ChunkReassembler& reassembler,
                                           std::vector<std::uint8_t>& buffer) {
    // Everything that is queued, up to a bound so a stop is noticed between batches: a reader
    // that fell behind catches up without a poll per datagram.
    constexpr int batchLimit = 64;
    std::function<bool(ByteSpan)> dropFilter;
    {
        std::lock_guard lock(self.recvLock);
        dropFilter = self.dropFilter;
    }
    for (int i = 0; i < batchLimit; ++i) {
        const ssize_t length =
            ::recv(context.fd.get(), buffer.data(), buffer.size(), i == 0 ? 0 : MSG_DONTWAIT);
        if (length == 0) return false;
        if (length < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        const ByteSpan datagram(buffer.data(), static_cast<std::size_t>(length));
        if (dropFilter && dropFilter(datagram)) continue;
        const auto payload = reassembler.receive(datagram);
        if (!payload) continue;
        MulticastTransport::DataHandler handler;
        {
            std::lock_guard lock(self.recvLock);
            if (self.recvRunning && self.recvGeneration == context.generation) {
                handler = self.onData;
            }
        }
        if (handler) handler(*payload);
    }
    return true;
}

void MulticastTransport::State::receiveLoop(std::weak_ptr<State> weak,
                                            std::shared_ptr<ReceiverContext> context) {
    context->threadId = std::this_thread::get_id();
    std::vector<std::uint8_t> buffer(receiveBufferSize);
    ChunkReassembler reassembler;
    pollfd fds[2] = {{context->fd.get(), POLLIN, 0}, {context->wakeRead.get(), POLLIN, 0}};

    const auto current = [&](const std::shared_ptr<State>& strong) {
        std::lock_guard lock(strong->recvLock);
        return strong->recvRunning && strong->recvGeneration == context->generation;
    };

    for (;;) {
        {
            auto strong = weak.lock();
            if (!strong || !current(strong)) break;
        }
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) break;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        auto strong = weak.lock();
        if (!strong || !readQueued(*strong, *context, reassembler, buffer)) break;
    }
    context->closeOnce();
    context->markDone();
}

}  // namespace velmora

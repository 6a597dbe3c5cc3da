// The channel frames and writes data messages itself, while the WebSocket library writes its own
// control frames (pongs) on the same socket. A library-based server that pings before every read
// checks that each message arrives whole and in order, over plain TCP and TLS-PSK, including while
// the socket is full and the writes wait for room.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NetworkContext.h"
#include "net/PeerTLS.h"
#include "net/WebSocketChannel.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

/// Sizes around each length encoding of a frame header (7-bit, 16-bit, 64-bit), plus large
/// messages that fill the socket while the server is not reading yet.
const std::vector<std::size_t> messageSizes = {
    0,       1,         125, 126, 127,    65'535,  65'536,    70'001, 4'000,
    1 << 20, 3'000'000, 125, 126, 65'536, 2 << 20, 1'000'000, 9,
};

Bytes messageFor(std::size_t index, std::size_t size) {
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) {
        message[i] = static_cast<std::uint8_t>((i * 31 + index * 7) & 0xFF);
    }
    return message;
}

PeerTLSOptions tlsOptions() {
    return PeerTLSOptions{Bytes(32, 0x5A), "velmora-test-identity"};
}

/// One library-based WebSocket server connection on its own thread. It waits for `release()`
/// before reading, then pings before every read and records what it receives.
class PingingServer {
  public:
    explicit PingingServer(bool tls)
        : tls(tls), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] { run(); });
    }
    ~PingingServer() {
        release();
        if (thread.joinable()) thread.join();
    }

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::uint16_t port = 0;
    std::promise<void> finished;  // every message read, or the connection failed
    std::vector<Bytes> received;  // read after `finished`
    std::atomic<int> pongs{0};
    std::string failure;

  private:
    void run() {
        tcp::socket socket(io);
        acceptor.accept(socket);
        // Small receive buffer: the client's socket fills quickly while nothing is read.
        socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        try {
            if (tls) {
                auto context = makePeerTLSContext(tlsOptions(), /*server=*/true);
                websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *context);
                ws.next_layer().handshake(asio::ssl::stream_base::server);
                serve(ws);
            } else {
                websocket::stream<tcp::socket> ws(std::move(socket));
                serve(ws);
            }
        } catch (const std::exception& error) {
            if (!signalled) failure = error.what();
        }
        signal();
    }

    void signal() {
        if (signalled) return;
        signalled = true;
        finished.set_value();
    }

    template <class WebSocket>
    void serve(WebSocket& ws) {
        ws.read_message_max(16 << 20);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs;
        });
        ws.accept();
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return released; });
        }
        while (received.size() < messageSizes.size() + 1) {  // the messages, then a tail
            ws.ping({});
            beast::flat_buffer buffer;
            ws.read(buffer);
            const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
            received.emplace_back(data, data + buffer.size());
        }
        signal();
        // The last pings' answers: read until the client closes.
        beast::flat_buffer rest;
        boost::system::error_code ignored;
        ws.read(rest, ignored);
    }

    const bool tls;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool signalled = false;  // server thread only
};

/// A client channel to `server`, over TLS-PSK when `tls`.
std::shared_ptr<WebSocketChannel> clientChannelTo(const PingingServer& server, bool tls,
                                                  const PeerStrand& strand) {
    PeerTransportParameters parameters;
    if (tls) parameters.tls = tlsOptions();
    return makeClientChannel(strand, PeerEndpoint::hostPort("127.0.0.1", server.port), parameters);
}

class ChannelTest : public ::testing::TestWithParam<bool> {};

TEST_P(ChannelTest, MessagesArriveWholeAndInOrderBetweenTheLibrarysPongs) {
    const bool tls = GetParam();
    PingingServer server(tls);
    PeerStrand strand = asio::make_strand(NetworkContext::shared().io);
    std::shared_ptr<WebSocketChannel> channel = clientChannelTo(server, tls, strand);

    std::mutex mutex;
    std::vector<std::size_t> completed;  // indexes, in completion order
    std::vector<ChannelResult::Kind> results;
    std::promise<ChannelResult> opened;
    std::promise<void> allWritten;
    std::promise<void> readEnded;

    // Reads keep going so the library answers the server's pings.
    std::function<void()> readNext = [&] {
        channel->read([&](ChannelResult result, Bytes) {
            if (result.ok()) return readNext();
            readEnded.set_value();
        });
    };
    asio::post(strand, [&] {
        channel->open([&](ChannelResult result) {
            if (result.ok()) readNext();
            opened.set_value(result);
        });
    });
    auto openFuture = opened.get_future();
    ASSERT_EQ(openFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(openFuture.get().ok());

    asio::post(strand, [&] {
        for (std::size_t i = 0; i < messageSizes.size(); ++i) {
            auto message = std::make_shared<const Bytes>(messageFor(i, messageSizes[i]));
            channel->write(message, [&, i](ChannelResult result) {
                std::lock_guard lock(mutex);
                completed.push_back(i);
                results.push_back(result.kind);
                if (completed.size() == messageSizes.size()) allWritten.set_value();
            });
        }
    });
    // Several megabytes do not fit the sockets: some writes are still waiting for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(mutex);
        EXPECT_LT(completed.size(), messageSizes.size());
    }
    server.release();

    auto written = allWritten.get_future();
    ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // By now the server has pinged many times and the answers are queued: a last message
    // queued behind them makes sure they have arrived when the server reads it.
    asio::post(strand, [&] {
        channel->write(std::make_shared<const Bytes>(Bytes{0x7A}), [](ChannelResult) {});
    });
    auto done = server.finished.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(server.failure, "");
    ASSERT_EQ(server.received.size(), messageSizes.size() + 1);
    for (std::size_t i = 0; i < messageSizes.size(); ++i) {
        EXPECT_EQ(server.received[i], messageFor(i, messageSizes[i])) << "message " << i;
    }
    EXPECT_GT(server.pongs, 0);
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < completed.size(); ++i) {
            EXPECT_EQ(completed[i], i);
            EXPECT_EQ(results[i], ChannelResult::Kind::ok);
        }
    }

    std::promise<void> cancelled;
    asio::post(strand, [&] {
        channel->cancel();
        cancelled.set_value();
    });
    cancelled.get_future().wait();
    auto ended = readEnded.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The channel goes on the strand, after every completion.
    std::promise<void> gone;
    asio::post(strand, [&] {
        channel.reset();
        gone.set_value();
    });
    gone.get_future().wait();
}

TEST_P(ChannelTest, WritesAfterTheSocketFailsCompleteWithAnError) {
    const bool tls = GetParam();
    PingingServer server(tls);
    PeerStrand strand = asio::make_strand(NetworkContext::shared().io);
    std::shared_ptr<WebSocketChannel> channel = clientChannelTo(server, tls, strand);

    std::promise<bool> opened;
    asio::post(strand, [&] {
        channel->open([&](ChannelResult result) { opened.set_value(result.ok()); });
    });
    ASSERT_TRUE(opened.get_future().get());

    // Writes queued behind a full socket when the channel is cancelled: each completes once,
    // with a failure, and none is reported as written.
    std::mutex mutex;
    int completions = 0;
    int failures = 0;
    std::promise<void> allDone;
    constexpr int count = 8;
    asio::post(strand, [&] {
        for (int i = 0; i < count; ++i) {
            auto message = std::make_shared<const Bytes>(2 << 20, 0x33);
            channel->write(message, [&](ChannelResult result) {
                std::lock_guard lock(mutex);
                ++completions;
                if (!result.ok()) ++failures;
                if (completions == count) allDone.set_value();
            });
        }
        channel->cancel();
    });
    auto done = allDone.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(completions, count);
    EXPECT_GT(failures, 0);
    std::promise<void> gone;
    asio::post(strand, [&] {
        channel.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    server.release();
}

// Plain connections served by one thread share write-queue storage while their queues are
// empty; one whose socket is full keeps its own until it has gone out. Messages written to two
// channels in turn, one of them to a server that is not reading yet, each reach their own server
// whole and in order.
TEST(ChannelStorageTest, ChannelsOnOneThreadKeepTheirBytesApart) {
    struct Side {
        PingingServer server{false};
        PeerStrand strand = asio::make_strand(NetworkContext::shared().io);
        std::shared_ptr<WebSocketChannel> channel = clientChannelTo(server, false, strand);
        std::size_t offset = 0;  // tells the two sides' messages apart
    };
    Side held;
    Side reading;
    reading.offset = 1000;
    reading.server.release();

    for (Side* side : {&held, &reading}) {
        std::promise<bool> opened;
        asio::post(side->strand, [&] {
            side->channel->open([&](ChannelResult result) { opened.set_value(result.ok()); });
        });
        ASSERT_TRUE(opened.get_future().get());
    }
    for (std::size_t i = 0; i <= messageSizes.size(); ++i) {
        for (Side* side : {&held, &reading}) {
            auto message = std::make_shared<const Bytes>(
                i < messageSizes.size() ? messageFor(i + side->offset, messageSizes[i]) : Bytes{9});
            asio::post(side->strand,
                       [side, message] { side->channel->write(message, [](ChannelResult) {}); });
        }
    }
    auto readingDone = reading.server.finished.get_future();
    ASSERT_EQ(readingDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    held.server.release();
    auto heldDone = held.server.finished.get_future();
    ASSERT_EQ(heldDone.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    for (Side* side : {&held, &reading}) {
        EXPECT_EQ(side->server.failure, "");
        ASSERT_EQ(side->server.received.size(), messageSizes.size() + 1);
        for (std::size_t i = 0; i < messageSizes.size(); ++i) {
            EXPECT_EQ(side->server.received[i], messageFor(i + side->offset, messageSizes[i]))
                << "message " << i << " to server " << side->offset;
        }
        std::promise<void> gone;
        asio::post(side->strand, [&] {
            side->channel->cancel();
            side->channel.reset();
            gone.set_value();
        });
        gone.get_future().wait();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ChannelTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "tls" : "plain"; });

}  // namespace
}  // namespace velmora

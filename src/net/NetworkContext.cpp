#include "net/NetworkContext.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include "platform/ThreadName.h"

namespace velmora {

NetworkContext& NetworkContext::shared() {
    static NetworkContext context;
    return context;
}

NetworkContext::NetworkContext() {
    // OpenSSL registers its exit-time cleanup on first use. Doing that before this object's
    // destructor is registered makes the cleanup run after the threads below are joined, so
    // their per-thread OpenSSL state is released (else it leaks at exit).
    OPENSSL_init_ssl(0, nullptr);
    // One I/O thread. Per-connection work is serialised on strands anyway, and with a second
    // thread every completion posted by a TLS write woke the idle one: a wss room of fifty
    // cost about 6,800 context switches and 21 % of a core a second, against 460 and 12 %
    // with one. A room's fan-out needs a fraction of one core.
    runThreads(io, "velmora.peer.io", 1);
    runThreads(callbacks, "velmora.peer.cb", 1);
    runThreads(audioCallbacks, "velmora.peer.au", 1);
    runThreads(keyframeRequests, "velmora.peer.kf", 1);
}

NetworkContext::~NetworkContext() {
    guards.clear();
    io.stop();
    callbacks.stop();
    audioCallbacks.stop();
    keyframeRequests.stop();
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    // Submissions not run yet hold strands of `io`: they go while it is alive.
    submitted.clear();
    // A handler still pending in one context may own the last reference to a connection that
    // holds strands of the other two. Drop every pending handler while all three contexts are
    // alive; destroying one context first would leave such a connection pointing into it.
    io.shutdown();
    callbacks.shutdown();
    audioCallbacks.shutdown();
    keyframeRequests.shutdown();
}

void NetworkContext::submit(const PeerStrand& strand, std::function<void()> task) {
    {
        std::lock_guard lock(submittedLock);
        submitted.push_back({strand, std::move(task)});
        if (submittedScheduled) return;
        submittedScheduled = true;
    }
    boost::asio::post(io, [this] { runSubmitted(); });
}

// On an I/O thread, outside every strand: dispatching runs a task here and now when its strand
// is free, and queues it behind the strand's earlier work otherwise, so each strand keeps its
// order.
void NetworkContext::runSubmitted() {
    std::vector<Submission> batch;
    {
        std::lock_guard lock(submittedLock);
        batch.swap(submitted);
        submittedScheduled = false;
    }
    for (Submission& submission : batch) {
        boost::asio::dispatch(submission.strand, std::move(submission.task));
    }
}

void NetworkContext::runThreads(boost::asio::io_context& context, const std::string& name,
                                int count) {
    guards.emplace_back(context.get_executor());
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&context, name] {
            ThreadName::setCurrent(name);
            context.run();
            OPENSSL_thread_stop();  // this thread's error queue and other OpenSSL state
        });
    }
}

}  // namespace velmora

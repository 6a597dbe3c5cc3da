#pragma once

// Internal to net/: includes Asio. Not for headers outside this folder.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

/// A connection's serial queue ("velmora.peer.io"). A concrete type rather than
/// `any_io_executor`: every send goes through it, and the type-erased executor costs an
/// allocation-backed copy per operation.
using PeerStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

/// @brief The process's networking threads. Every connection runs on a strand of `io` (its
/// "velmora.peer.io" queue); received media is delivered on per-connection strands of
/// `callbacks` ("velmora.peer.callback") and, for sound, of `audioCallbacks`
/// ("velmora.peer.audiocallback"), each served by its own thread so sound is never stuck
/// behind video. Keyframe requests go to `keyframeRequests`, a thread of their own, so a slow
/// received-media handler on any connection never delays a sender's recovery.
///
/// Made on first use. A process that forks must do so before. Stopped and joined at exit.
class NetworkContext {
  public:
    static NetworkContext& shared();

    /// An io_context whose pending handlers can be dropped before any context is destroyed.
    class Context : public boost::asio::io_context {
      public:
        using boost::asio::io_context::shutdown;
    };

    Context io;
    Context callbacks;
    Context audioCallbacks;
    Context keyframeRequests;

    /// Runs `task` on `strand`, never inline, in the order submitted. Unlike a post to each
    /// strand, everything submitted before the I/O thread gets to the submissions goes over
    /// together: a frame handed to fifty connections wakes the I/O thread once, not fifty
    /// times, and each connection's part runs at once when its strand is free.
    void submit(const PeerStrand& strand, std::function<void()> task);

    ~NetworkContext();
    NetworkContext(const NetworkContext&) = delete;
    NetworkContext& operator=(const NetworkContext&) = delete;

  private:
    NetworkContext();
    void runThreads(boost::asio::io_context& context, const std::string& name, int count);
    void runSubmitted();

    struct Submission {
        PeerStrand strand;
        std::function<void()> task;
    };
    std::mutex submittedLock;
    std::vector<Submission> submitted;  // guarded by submittedLock
    bool submittedScheduled = false;    // a run of `submitted` is posted to `io`

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<WorkGuard> guards;
    std::vector<std::thread> threads;
};

}  // namespace velmora

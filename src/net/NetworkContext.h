#pragma once

// Internal to net/: includes Asio. Not for headers outside this folder.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora {

/// @brief The process's networking threads. Every connection runs on a strand of `io` (its
/// "velmora.peer.io" queue); received media is delivered on per-connection strands of
/// `callbacks` ("velmora.peer.callback") and, for sound, of `audioCallbacks`
/// ("velmora.peer.audiocallback"), each served by its own thread so sound is never stuck
/// behind video. Keyframe requests go to `callbacks` directly (no strand: any order).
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

    ~NetworkContext();
    NetworkContext(const NetworkContext&) = delete;
    NetworkContext& operator=(const NetworkContext&) = delete;

  private:
    NetworkContext();
    void runThreads(boost::asio::io_context& context, const std::string& name, int count);

    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<WorkGuard> guards;
    std::vector<std::thread> threads;
};

}  // namespace velmora

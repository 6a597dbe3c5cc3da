#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

/// A tiny HTTP/1.1 server on 127.0.0.1 for the updater's tests: fixed answers per path,
/// one connection at a time, every request recorded.
class LoopbackHttpServer {
  public:
    struct Answer {
        int status = 200;
        std::string contentType = "application/octet-stream";
        std::string body;
        std::string location;  // sent as Location when set (redirects)
        /// A pause between pieces of the body, so the client sees it arrive in steps.
        std::chrono::milliseconds pieceDelay{0};
        std::size_t pieceSize = 64 * 1024;
        /// Sends the body again and again, without a length, until the client leaves.
        bool endless = false;
        /// Reads the request and never answers, until the client leaves.
        bool stall = false;
    };
    struct Request {
        std::string target;                          // path and query, as sent
        std::map<std::string, std::string> headers;  // names lower-cased
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    /// "http://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;
    /// Answers requests for `target` (path plus query); unknown targets get 404.
    void serve(const std::string& target, Answer answer);
    std::vector<Request> requests() const;
    bool wasRequested(const std::string& target) const;

  private:
    void run();
    void handle(int client);
    void sendBody(int client, const Answer& answer);
    /// Waits up to `delay` (forever when negative); false when the client left or the
    /// server is stopping.
    bool pause(int client, std::chrono::milliseconds delay);

    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;  // guarded by mutex
    std::vector<Request> seen;              // guarded by mutex
    std::thread thread;
};

}  // namespace velmora::test

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// @brief One GET over HTTP or HTTPS (certificates verified, redirects followed).
struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    /// Connecting, and any stretch without a received byte, may last this long.
    std::chrono::seconds timeout{60};
    /// The whole transfer, redirects included, must end by then: a server that stalls or
    /// trickles bytes cannot hold the request beyond it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    /// A body longer than this fails with `tooLarge` (0: no limit but maxMemoryBody for bodies
    /// kept in memory).
    std::uint64_t maxBodyBytes = 0;
    /// Write the body here instead of keeping it in memory.
    std::optional<std::filesystem::path> outputFile;
    /// Called as bytes arrive (received, total or 0 when unknown); returning false aborts.
    std::function<bool(std::uint64_t received, std::uint64_t total)> onProgress;
};

struct HttpResponse {
    std::optional<std::string> transportError;  // set when no HTTP answer was received
    bool tooLarge = false;                      // the body passed its limit (with the error)
    long status = 0;
    std::string contentType;
    std::string effectiveURL;  // after redirects
    std::string body;          // empty when written to outputFile
};

/// @brief A blocking HTTP client over libcurl; call it from a worker queue.
class HttpClient {
  public:
    /// In-memory bodies larger than this fail: API answers are small.
    static constexpr std::size_t maxMemoryBody = 32u << 20;

    static HttpResponse get(const HttpRequest& request);
    /// The User-Agent sent with every request (the release API refuses requests without one).
    static std::string userAgent();
};

}  // namespace velmora

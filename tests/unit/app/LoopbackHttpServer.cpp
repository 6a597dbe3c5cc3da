/*
 * The constructor binds a listener to a free loopback port, opens a wake pipe and starts a thread
 * that runs run(). run polls the listener and the pipe, and serves one accepted connection at a
 * time through handle. handle reads the request head, records it, looks up the Answer stored by
 * serve, and writes the headers and then the body. The destructor writes a byte to the pipe, which
 * makes run and any pause in progress return, so the thread can be joined. The answers map and the
 * seen list are shared with the test thread under the mutex.
 */
#include "unit/app/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velmora::test {
namespace {

// Any status code not listed gets a generic phrase; only the number matters to clients.
std::string reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE in the test process. An error or a zero return gives
// false.
bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one, and getsockname reads it back into
    // address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback server: cannot listen");
    }
    port = ntohs(address.sin_port);
    int wake[2];
    // The pipe only carries the stop signal.
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("loopback server: no pipe");
    wakeRead = wake[0];
    wakeWrite = wake[1];
    // The thread starts last, once every descriptor that run() uses is set.
    thread = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Nothing ever reads this byte, so wakeRead stays readable and every later poll on it, in run
    // or in pause, returns at once.
    [[maybe_unused]] auto n = ::write(wakeWrite, "x", 1);
    // Descriptors are closed only after the join, so the thread never polls a closed one.
    thread.join();
    ::close(listener);
    ::close(wakeRead);
    ::close(wakeWrite);
}

std::string LoopbackHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Replaces any earlier answer for the same target; this may be called while the server is running.
void LoopbackHttpServer::serve(const std::string& target, Answer answer) {
    std::lock_guard lock(mutex);
    answers[target] = std::move(answer);
}

// Returns a copy taken under the lock.
std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex);
    return seen;
}

bool LoopbackHttpServer::wasRequested(const std::string& target) const {
    std::lock_guard lock(mutex);
    for (const auto& request : seen) {
        if (request.target == target) return true;
    }
    return false;
}

void LoopbackHttpServer::run() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake pipe is checked before the listener, so stopping wins over a pending
        // connection.
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Handled on this thread, so the next connection waits until this one is closed.
                handle(client);
                ::close(client);
            }
        }
    }
}

void LoopbackHttpServer::handle(int client) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the headers. If 10 s pass with no data, or the peer
    // closes, the request is dropped without being recorded. Any body bytes are ignored.
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd fd{client, POLLIN, 0};
        if (::poll(&fd, 1, 10'000) <= 0) return;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    // The target lies between the first two spaces. For "GET /a?b HTTP/1.1" the spaces are at 3
    // and 8, so substr(4, 4) gives "/a?b".
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto secondSpace = line.find(' ', firstSpace + 1);
    request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::size_t pos = lineEnd + 2;
    // Stops at the empty line (end == pos). Names are lower-cased, leading spaces are trimmed from
    // values, lines without a colon are skipped, and a repeated name keeps the last value.
    while (pos < head.size()) {
        const auto end = head.find("\r\n", pos);
        if (end == pos || end == std::string::npos) break;
        const std::string header = head.substr(pos, end - pos);
        const auto colon = header.find(':');
        if (colon != std::string::npos) {
            std::string name = header.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto valueStart = header.find_first_not_of(' ', colon + 1);
            request.headers[name] =
                valueStart == std::string::npos ? "" : header.substr(valueStart);
        }
        pos = end + 2;
    }

    // Targets with no registered answer get this 404; every parsed request is recorded either way.
    Answer answer{404, "text/plain", "not found", ""};
    {
        std::lock_guard lock(mutex);
        seen.push_back(request);
        if (auto it = answers.find(request.target); it != answers.end()) answer = it->second;
    }
    // A stalled answer sends nothing and waits with no time limit until the client leaves or the
    // server stops.
    if (answer.stall) {
        pause(client, std::chrono::milliseconds(-1));
        return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                           reasonPhrase(answer.status) + "\r\nContent-Type: " + answer.contentType +
                           "\r\nConnection: close\r\n";
    // An endless body has no length, so only the end of the connection ends it.
    if (!answer.endless) {
        response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    if (!answer.location.empty()) response += "Location: " + answer.location + "\r\n";
    response += "\r\n";
    if (!sendAll(client, response)) return;
    sendBody(client, answer);
    ::shutdown(client, SHUT_WR);
    // Drain until the client closes, so the close never resets an unread answer.
    pollfd fd{client, POLLIN, 0};
    // Waits at most 2 s for each further read.
    while (::poll(&fd, 1, 2'000) > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
}

// An empty body sends nothing, even when endless. Pieces are at least 1 byte, so a zero pieceSize
// still makes progress. A 100-byte body with 64-byte pieces goes out as 64 and then 36 bytes;
// offset reaches 128, and the loop ends, or wraps to 0 when endless.
void LoopbackHttpServer::sendBody(int client, const Answer& answer) {
    if (answer.body.empty()) return;
    const std::size_t piece = std::max<std::size_t>(answer.pieceSize, 1);
    std::size_t offset = 0;
    for (;;) {
        if (offset >= answer.body.size()) {
            if (!answer.endless) return;
            offset = 0;
        }
        if (!sendAll(client, answer.body.substr(offset, piece))) return;
        offset += piece;
        if (answer.pieceDelay.count() > 0 && !pause(client, answer.pieceDelay)) return;
        // Even with no delay, a non-blocking check lets an endless body stop once the client
        // leaves or the server stops.
        if (answer.pieceDelay.count() == 0 && !pause(client, std::chrono::milliseconds(0))) return;
    }
}

// A negative delay is passed to poll as-is, where it means no timeout.
bool LoopbackHttpServer::pause(int client, std::chrono::milliseconds delay) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    // A timeout, or a poll error, counts as "keep going".
    if (::poll(fds, 2, static_cast<int>(delay.count())) <= 0) return true;
    if (fds[1].revents) return false;
    char byte;
    // The client sends nothing after its request: readable means it left.
    return !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)) ||
           ::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace velmora::test

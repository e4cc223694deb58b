// A small blocking HTTP/1.1 server on 127.0.0.1: one request per connection, answered with
// Content-Length and "Connection: close". The accepting thread only accepts; reading the head and
// the body happens on the thread that handles the connection, so a slow client holds no one up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

struct HttpLimits {
    std::size_t max_connections = 64;  // served at once; the rest wait in the listen backlog
    std::chrono::milliseconds head_time{10'000};  // the whole head, from accept
    std::chrono::milliseconds body_time{30'000};  // the whole body, from the first body read
    std::size_t max_head_bytes = 64 * 1024;
};

namespace detail {
struct ServerShared;
}

// One accepted connection and its one request. Move-only; the socket closes when it goes.
class HttpRequest {
  public:
    HttpRequest(HttpRequest&&) noexcept;
    HttpRequest& operator=(HttpRequest&&) noexcept;
    ~HttpRequest();

    // Reads the request line and the headers. An error (a malformed head, a head over the size
    // limit, the time limit, a client that went away) means the connection should be dropped
    // unanswered.
    Status read_head();

    const std::string& method() const { return method_; }
    // The request target exactly as sent: no percent-decoding, the query kept.
    const std::string& target() const { return target_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The first header of that name, compared ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The body by its Content-Length (none: empty). A declared length above `max` fails at once
    // without reading; so do a chunked body, a client that goes away and the time limit. Sends
    // "100 Continue" first when the client waits for it.
    Result<std::string> read_body(std::size_t max);

    // Sends the one answer: the status line, `headers` in order, Content-Length, "Connection:
    // close", then the body (none for HEAD); the connection then closes. A second call does nothing. A client
    // that went away gives an error the caller may ignore.
    Status respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body);

  private:
    friend class HttpServer;
    HttpRequest(int fd, HttpLimits limits, std::shared_ptr<detail::ServerShared> shared);
    void close_connection();

    int fd_ = -1;
    HttpLimits limits_;
    std::shared_ptr<detail::ServerShared> shared_;  // counts the open connection
    std::string buffer_;  // bytes read past the head
    std::string method_, target_;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool answered_ = false;
};

class HttpServer {
  public:
    // Binds a listening TCP socket on 127.0.0.1 at `port` (0: any free port) without
    // SO_REUSEPORT, so a busy port fails with the system's message.
    static Result<std::shared_ptr<HttpServer>> bind_local(std::uint16_t port,
                                                          HttpLimits limits = {});
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Closes the listener.
    ~HttpServer();

    std::uint16_t port() const { return port_; }

    // Blocks until a connection arrives while fewer than the connection limit are open; none once
    // `stop` was called or the listener failed.
    std::optional<HttpRequest> next();
    // Wakes `next` for good. Any thread, any number of times.
    void stop();

    // Connections handed out and not yet closed.
    std::size_t open_connections() const;

  private:
    HttpServer(int listen_fd, int wake_read, int wake_write, std::uint16_t port, HttpLimits limits);
    int listen_fd_;
    int wake_read_, wake_write_;
    std::uint16_t port_;
    HttpLimits limits_;
    std::shared_ptr<detail::ServerShared> shared_;
};

// The reason phrase of a status code ("OK", "Not Found"; "Unknown" for others).
std::string_view http_reason(int status);

}  // namespace quenlo::platform

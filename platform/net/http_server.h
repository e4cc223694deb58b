// A small blocking HTTP/1.1 server on 127.0.0.1: one request per connection, answered with
// Content-Length and "Connection: close". One thread of the server, the head reader, accepts the
// connections and waits for their request heads with epoll. A complete head is first shown to the
// server's triage, which may answer it there and then (cheap answers: a health check, a refusal);
// any other is handed out by `next`. So a client that trickles its head, or that is refused, holds
// no serving thread and no place under the connection cap. The head reader also finishes what a
// serving thread leaves behind: the last bytes of an answer a client reads slowly, and the wait
// for the client's close after an answer to a request that was not read to its end.
// `HttpServer::serve` runs a pool of threads that each take a request and answer it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

struct HttpLimits {
    // Requests handed out at once; further complete heads wait until one of them closes.
    std::size_t max_connections = 64;
    // Accepted connections not yet handed out, heads still arriving or complete. When it is full,
    // the oldest head still arriving is dropped for a new connection; when every one of them is
    // complete, new connections wait in the listen backlog.
    std::size_t max_waiting = 256;
    std::chrono::milliseconds head_time{10'000};  // the whole head, from accept
    std::chrono::milliseconds body_time{30'000};  // the whole body, from the first body read
    std::size_t max_head_bytes = 64 * 1024;
    // A complete head not taken by a serving thread within this time is answered 503.
    std::chrono::milliseconds queue_time{5'000};
    // The whole answer, from its first byte; the client that has not read it by then is cut off.
    std::chrono::milliseconds send_time{30'000};
    // After an answer to a request not read to its end, the client's further bytes are drained
    // for this long (or until it closes) so that the close does not reset the connection.
    std::chrono::milliseconds linger_time{2'000};
    // Answer bytes the head reader holds for clients that read slowly, over all of them; past it
    // the serving thread sends the rest itself.
    std::size_t max_held_bytes = 64u << 20;
    // Connections the head reader finishes (answer bytes left, or lingering); past it the oldest
    // lingering one closes at once. With the waiting room and the pool it bounds the descriptors
    // the server holds well under a desktop's usual limit of 1,024 per process.
    std::size_t max_closing = 256;
};

namespace detail {
struct ServerShared;
struct ReadyHead;
}  // namespace detail

// A request's head: method, raw target and headers.
struct HttpHead {
    std::string method;
    // The request target exactly as sent: no percent-decoding, the query kept.
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first header of that name, compared ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// An answer the head reader sends by itself: the status, `headers` in order, then as `respond`.
struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Looks at each complete head on the head reader's thread before it is handed out: an answer to
// send from there, or none to hand the request to `next`. It runs while every other connection
// waits, so it must be quick and must never block (no lock that is held for long).
using HttpTriage = std::function<std::optional<HttpAnswer>(const HttpHead&)>;

// One accepted connection and its one request, whose head has been read. Move-only; the socket
// closes when it goes.
class HttpRequest {
  public:
    HttpRequest(HttpRequest&&) noexcept;
    HttpRequest& operator=(HttpRequest&&) noexcept;
    ~HttpRequest();

    const HttpHead& head() const { return head_; }
    const std::string& method() const { return head_.method; }
    // The request target exactly as sent: no percent-decoding, the query kept.
    const std::string& target() const { return head_.target; }
    const std::vector<std::pair<std::string, std::string>>& headers() const {
        return head_.headers;
    }
    // The first header of that name, compared ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const {
        return head_.header(name);
    }
    // When the connection was accepted.
    std::chrono::steady_clock::time_point accepted_at() const { return accepted_at_; }
    // When `respond` had sent its answer, or handed its last bytes to the head reader.
    std::chrono::steady_clock::time_point answered_at() const { return answered_at_; }
    // True once the connection was reset or failed: nobody will read the answer. A client that
    // has only shut its sending side is still there. Looks without waiting; any thread.
    bool client_gone() const;

    // The body by its Content-Length (none: empty). A declared length above `max` fails at once
    // without reading; so do a chunked body, a client that goes away and the time limit. Sends
    // "100 Continue" first when the client waits for it.
    Result<std::string> read_body(std::size_t max);

    // Sends the one answer: the status line, `headers` in order, Content-Length, "Connection:
    // close", then the body (none for HEAD); the connection then closes. What the client does not
    // take at once is left to the head reader while it holds less than `max_held_bytes`, and so
    // is the wait for the client's close, so the serving thread is free when this returns. A
    // second call does nothing. A client that went away gives an error the caller may ignore.
    Status respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body);

  private:
    friend class HttpServer;
    HttpRequest(detail::ReadyHead head, HttpLimits limits,
                std::shared_ptr<detail::ServerShared> shared);
    void close_connection();
    // Gives the connection, its write side shut, to the head reader to linger; closes it when
    // that is not possible.
    void release_connection(bool linger);

    int fd_ = -1;
    std::chrono::steady_clock::time_point accepted_at_, answered_at_;
    HttpLimits limits_;
    std::shared_ptr<detail::ServerShared> shared_;  // counts the open connection
    std::string buffer_;                            // bytes read past the head
    HttpHead head_;
    bool answered_ = false;
    bool complete_ = false;  // every byte the client declared has been read, and no more came
};

class HttpServer {
  public:
    // Binds a listening TCP socket on 127.0.0.1 at `port` (0: any free port) without
    // SO_REUSEPORT, so a busy port fails with the system's message.
    static Result<std::shared_ptr<HttpServer>> bind_local(std::uint16_t port,
                                                          HttpLimits limits = {});
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // Stops the server: the listener closes.
    ~HttpServer();

    std::uint16_t port() const { return port_; }

    // Blocks until a connection has sent its whole head while fewer than the connection limit are
    // handed out; none once `stop` was called or the listener failed. A head that is malformed,
    // too large, too slow or cut short is dropped unanswered and never handed out. Any number of
    // threads may wait in it at once; each request wakes one of them.
    std::optional<HttpRequest> next();
    // Wakes every `next` for good, stops listening at once and drops the connections not yet
    // handed out; those handed out are answered as usual. Any thread, any number of times.
    void stop();

    // Connections handed out and not yet closed.
    std::size_t open_connections() const;

    // Starts a thread for `body`; false when none could be started.
    using ThreadStarter = std::function<bool(std::function<void()> body)>;
    // Serves `server` until it is stopped: a pool of at most `max_connections` threads, each of
    // which takes a request with `next` and runs `handle` on it on that same thread. The pool
    // starts small and adds a thread when the last idle one takes a request; threads then stay
    // until the stop. Threads hold the server only while they wait in `next`, so the server goes
    // with the last outside reference while requests in progress are still answered. `start`
    // starts the threads (default: a detached std::thread). `triage`, when given, looks at every
    // head that completes from then on, on the head reader's thread, before it is handed out.
    static Status serve(const std::shared_ptr<HttpServer>& server,
                        std::function<void(HttpRequest&)> handle, ThreadStarter start = {},
                        HttpTriage triage = {});

  private:
    HttpServer(int listen_fd, std::uint16_t port, HttpLimits limits,
               std::shared_ptr<detail::ServerShared> shared);
    int listen_fd_;  // closed by the head reader once stopped
    std::uint16_t port_;
    HttpLimits limits_;
    std::shared_ptr<detail::ServerShared> shared_;
};

// The reason phrase of a status code ("OK", "Not Found"; "Unknown" for others).
std::string_view http_reason(int status);

}  // namespace quenlo::platform

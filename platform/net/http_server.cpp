#include "platform/net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/net/http_internal.h"

namespace quenlo::platform {

Result<std::shared_ptr<HttpServer>> HttpServer::bind_local(std::uint16_t port, HttpLimits limits) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno_error(errno).context("socket"));
    // SO_REUSEADDR on Linux only allows a bind over connections in TIME_WAIT and sockets that no
    // longer listen; a port another socket listens on stays busy.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err).context(fmt::format("bind 127.0.0.1:{}", port)));
    }
    // A connection is handed to accept once its first bytes are there (or after a second with
    // none), so its head can usually be read at once.
    int defer = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    if (::listen(fd, 1024) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err).context("listen"));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    auto shared = std::make_shared<detail::ServerShared>(limits);
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto give_up = [&](const char* what) {
        int err = errno;
        for (int f : {fd, epoll_fd, shared->wake_fd})
            if (f >= 0) ::close(f);
        return std::unexpected(errno_error(err).context(what));
    };
    if (epoll_fd < 0) return give_up("epoll");
    if (shared->wake_fd < 0) return give_up("eventfd");
    try {
        std::thread([shared, fd, epoll_fd] {
            detail::run_head_reader(shared, fd, epoll_fd);
        }).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return give_up("start the server's thread");
    }
    return std::shared_ptr<HttpServer>(
        new HttpServer(fd, ntohs(addr.sin_port), limits, std::move(shared)));
}

HttpServer::HttpServer(int listen_fd, std::uint16_t port, HttpLimits limits,
                       std::shared_ptr<detail::ServerShared> shared)
    : listen_fd_(listen_fd), port_(port), limits_(limits), shared_(std::move(shared)) {}

HttpServer::~HttpServer() { stop(); }

std::optional<HttpRequest> HttpServer::next() {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] {
        return shared_->stopped ||
               (!shared_->ready.empty() && shared_->open < limits_.max_connections);
    });
    if (shared_->stopped) return std::nullopt;
    detail::ReadyHead head = std::move(shared_->ready.front());
    shared_->ready.pop_front();
    ++shared_->open;
    if (shared_->room_wanted) {
        shared_->room_wanted = false;
        shared_->wake_reader();
    }
    lock.unlock();
    // This request may be answered in several writes (a 100 Continue first): none waits for
    // the acknowledgement of the one before.
    int one = 1;
    ::setsockopt(head.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return HttpRequest(std::move(head), limits_, shared_);
}

void HttpServer::stop() {
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->stopped) return;
        // A listening socket shut down for reading stops listening at once: new connections are
        // refused from here on. The reader closes it once it sees the stop, so this comes first.
        ::shutdown(listen_fd_, SHUT_RD);
        shared_->stopped = true;
        if (!shared_->reader_done) shared_->wake_reader();
    }
    shared_->cv.notify_all();
}

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(shared_->mu);
    return shared_->open;
}

}  // namespace quenlo::platform

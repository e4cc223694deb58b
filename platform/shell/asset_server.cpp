#include "platform/shell/asset_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <thread>

#include "platform/system/files.h"
#include "platform/system/socket_owner.h"

namespace quenlo::shell {

struct AssetServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

AssetServer::AssetServer() : impl_(std::make_unique<Impl>()) {}

AssetServer::~AssetServer() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int AssetServer::port() const { return impl_->port; }

Result<std::unique_ptr<AssetServer>> AssetServer::start(const AssetScope& scope) {
    std::unique_ptr<AssetServer> self(new AssetServer());
    auto& server = self->impl_->server;
    server.set_payload_max_length(0);
    // Loopback is open to every local user: answer only the sockets of our own.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        auto owner = platform::tcp_peer_owner({req.remote_addr, req.remote_port},
                                              {req.local_addr, req.local_port});
        if (owner && *owner == ::geteuid()) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Get(".*", [&scope](const httplib::Request& req, httplib::Response& res) {
        // A proxy request names the whole URL, a direct one only the path; either way the host
        // is asset.localhost on the default port.
        auto ours = [](std::string_view authority) {
            return authority == "asset.localhost" || authority == "asset.localhost:80";
        };
        std::string_view target = req.target;
        bool host_ok = ours(req.get_header_value("Host"));
        if (target.starts_with("http://")) {
            target.remove_prefix(7);
            auto slash = target.find('/');
            host_ok = host_ok && slash != std::string_view::npos && ours(target.substr(0, slash));
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
        }
        auto path = host_ok && !target.empty() ? asset_path(target.substr(0, target.find('?')))
                                               : std::nullopt;
        if (!path || !scope.allowed(*path)) {
            res.status = 403;
            return;
        }
        // The file as it is now, opened once and served from that descriptor: a name of the scope
        // that has become a symbolic link since it was offered is refused, and a swap after this
        // point changes nothing that is sent.
        const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            res.status = errno == ENOENT ? 404 : 403;
            return;
        }
        auto file = std::make_shared<File>(File::adopt(fd));
        auto info = file->info();
        if (!info || !info->regular) {
            res.status = 403;
            return;
        }
        const std::uint64_t size = info->size;
        // httplib would cut the ranges out itself, and answers a range past the end with 206; the
        // ranges are answered here, as the asset: scheme answers them.
        const bool ranged = req.has_header("Range");
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("Access-Control-Allow-Origin", "*");
        ByteRange range{0, size == 0 ? 0 : size - 1};
        if (ranged) {
            auto asked = parse_range(req.get_header_value("Range"), size);
            if (!asked) {
                res.status = 416;
                res.set_header("Content-Range", fmt::format("bytes */{}", size));
                return;
            }
            range = *asked;
            res.status = 206;
            res.set_header("Content-Range",
                           fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        }
        const std::uint64_t length = size == 0 ? 0 : range.length();
        if (length == 0) {
            res.set_content(std::string(), mime_type(path->string()));
            return;
        }
        res.set_content_provider(
            static_cast<size_t>(length), mime_type(path->string()),
            [file, first = range.first](size_t offset, size_t length, httplib::DataSink& sink) {
                char buf[64 * 1024];
                while (length > 0) {
                    auto got =
                        file->read_at(std::span(buf, std::min(length, sizeof buf)), first + offset);
                    if (!got || *got == 0 || !sink.write(buf, *got)) return false;
                    length -= *got;
                    offset += *got;
                }
                return true;
            });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("listen on 127.0.0.1 for assets");
    self->impl_->port = port;
    self->impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    return self;
}

}  // namespace quenlo::shell

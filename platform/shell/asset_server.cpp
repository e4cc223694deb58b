#include "platform/shell/asset_server.h"

#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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
        std::error_code ec;
        if (!path || !scope.allowed(*path) || !std::filesystem::is_regular_file(*path, ec)) {
            res.status = 403;
            return;
        }
        auto size = std::filesystem::file_size(*path, ec);
        if (ec) {
            res.status = 404;
            return;
        }
        auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content_provider(
            static_cast<size_t>(size), mime_type(path->string()),
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                char buf[64 * 1024];
                file->clear();
                file->seekg(static_cast<std::streamoff>(offset));
                while (length > 0) {
                    file->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
                    auto got = static_cast<size_t>(file->gcount());
                    if (got == 0 || !sink.write(buf, got)) return false;
                    length -= got;
                    offset += got;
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

// The http form of the local-file protocol, "http://asset.localhost/<percent-encoded path>". The
// webview's media player streams only http(s) and blob URLs, so the webview's http traffic goes
// through this loopback server as its proxy; it serves the files of the scope, with ranges, and
// refuses every other host and file, and every connection from a socket of another user.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/shell/asset_scope.h"

namespace quenlo::shell {

inline constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";

class AssetServer {
  public:
    // Listens on 127.0.0.1 on a port of the system's choice.
    static Result<std::unique_ptr<AssetServer>> start(const AssetScope& scope);
    ~AssetServer();
    int port() const;

  private:
    AssetServer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::shell

// The application context: the compiled-in configuration the window shell starts from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/studio/src/program/frontend.h"
#include "base/json.h"
#include "platform/shell/app.h"

namespace quenlo::studio {

struct SemVer {
    int major = 0;
    int minor = 0;
    int patch = 0;
    bool operator==(const SemVer&) const = default;
};
// "1.2.0" and the like; nothing when the text is not three dot-separated numbers.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

// One grant of a built-in command.
struct GrantedCommand {
    std::string context = "local";  // the program's own pages only
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::string> scope;
};

struct AppContext {
    explicit AppContext(PackagedFrontEnd packaged) : frontend(std::move(packaged)) {}

    // Identity.
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::vector<shell::WindowConfig> windows;
    // Security.
    std::string content_security_policy;
    bool freeze_prototype = false;
    std::vector<std::string> asset_scope;  // empty at start; widened with App::asset_scope
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    bool with_global_api = true;
    // Facility settings by name: "updater" holds endpoints, pubkey, windows.installMode.
    Json plugins;
    PackageInfo package;
    // The window icon: none on Linux, where the executable carries no icon resource.
    std::optional<std::string> window_icon_rgba;
    PackagedFrontEnd frontend;
    std::map<std::string, std::vector<GrantedCommand>> granted;
    // The shell's global API object, then the front-end interfaces of five facilities.
    std::vector<std::string> global_api_scripts;
};

// Builds the context around the packaged front end. Only constructs values.
AppContext generate_context(PackagedFrontEnd frontend);

// The shell's configuration from the context: the windows, the resolver serving the front end
// with its policy, the granted built-in commands and the facility scripts.
shell::ShellConfig shell_config(std::shared_ptr<const AppContext> context, bool automation);

}  // namespace quenlo::studio

/*
 * Builds the fixed configuration the program starts from and turns it into what the window shell
 * takes. `generate_context` fills an `AppContext` from constants, the build-time updater macros
 * and the command table. `shell_config` then copies the windows, grants and scripts out of that
 * context, and leaves behind a resolver that serves pages from its packaged front end. The window
 * label, the grants and the position of the first script tie the two functions together, so a
 * change in one has to be followed in the other.
 */
#include "apps/studio/src/program/context.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/shell/asset_scope.h"

#ifndef QUENLO_UPDATE_ENDPOINT
#define QUENLO_UPDATE_ENDPOINT ""
#endif
#ifndef QUENLO_UPDATE_PUBKEY
#define QUENLO_UPDATE_PUBKEY ""
#endif

namespace quenlo::studio {
namespace {

// The core default sets granted to the window "main", in their order.
struct CommandSet {
    const char* module;
    std::vector<const char*> commands;
};
// Built on the first call and kept until the process ends, so the returned reference stays valid.
// A command missing here gets no grant in `generate_context`.
const std::vector<CommandSet>& core_default_sets() {
    static const std::vector<CommandSet> sets = {
        {"app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"}},
        {"resources", {"close"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
          "set_show_menu_on_left_click"}},
        {"webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window", {"get_all_windows",    "scale_factor",
                    "inner_position",     "outer_position",
                    "inner_size",         "outer_size",
                    "is_fullscreen",      "is_minimized",
                    "is_maximized",       "is_focused",
                    "is_decorated",       "is_resizable",
                    "is_maximizable",     "is_minimizable",
                    "is_closable",        "is_visible",
                    "is_enabled",         "title",
                    "current_monitor",    "primary_monitor",
                    "monitor_from_point", "available_monitors",
                    "cursor_position",    "theme",
                    "is_always_on_top",   "activity_name",
                    "scene_identifier",   "internal_toggle_maximize"}},
    };
    return sets;
}

// The front-end interfaces of the facilities; each does nothing without the global object. Their
// commands are not granted, so every call is refused by the shell.
std::string facility_script(const char* name, std::vector<const char*> commands) {
    // The script gives up when the name is already on the global object, so a second run in the
    // same page does not reach `defineProperty`, which would throw on the fixed property. Names
    // are pasted in unescaped and must hold no quote or backslash. For "dialog" and "open" the
    // call becomes `q.invoke('plugin:dialog|open', args)`.
    std::string s = "(() => { const q = window.__QUENLO__; if (!q || q['";
    s += name;
    s += "']) return; const f = {};";
    for (const char* c : commands) {
        s += " f['";
        s += c;
        s += "'] = (args) => q.invoke('plugin:";
        s += name;
        s += "|";
        s += c;
        s += "', args);";
    }
    // `defineProperty` with only a value makes the property read-only and not configurable, and
    // `freeze` does the same for the functions in it, so page code cannot swap them.
    s += " Object.defineProperty(q, '";
    s += name;
    s += "', {value: Object.freeze(f)}); })();";
    return s;
}

}  // namespace

// Walks the text once, a number at a time with a dot before the second and third. "1.2.0" gives 1,
// 2, 0; "1.2" fails at the missing dot and "1.2.0-beta" fails on what is left over.
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // `ec` is set both when no digits stand here and when the number does not fit an int, so
        // an overflow is refused and not wrapped.
        if (ec != std::errc() || next == p) return std::nullopt;
        p = next;
    }
    if (p != end) return std::nullopt;
    return v;
}

// `program_version` in setup.cpp also calls this with an empty front end, just to read the version
// and the updater settings, so work added here is paid for there too.
AppContext generate_context(PackagedFrontEnd frontend) {
    AppContext c(std::move(frontend));
    c.product_name = "Quenlo";
    c.version = "1.2.0";
    c.identifier = "app.quenlo.studio";
    // The label must equal `kMainWindow` in setup.cpp and the window named in the grants below;
    // otherwise `main_window` finds nothing to hide and the commands are granted to a window that
    // does not exist.
    c.windows.push_back(shell::WindowConfig{.label = "main",
                                            .url = "index.html",
                                            .title = "Tallowby",
                                            .width = 1100,
                                            .height = 760,
                                            .min_width = 420,
                                            .min_height = 520,
                                            .visible = true,
                                            .bridge = true,
                                            .file_drop = true});

    // This is the base policy. Inline scripts are not admitted by it; `shell_config` adds the
    // script hashes for each HTML page it serves.
    c.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "media-src 'self' blob: http://asset.localhost asset:; img-src 'self' data:";
    c.frontend_dist = "ui";
    c.bundle_icons = {"icons/icon.ico", "icons/icon.png"};

    // `program_version` reads these keys back by name, so their spelling has to match there.
    Json updater = Json::object();
    updater["endpoints"] = Json::array();
    // A blank endpoint is left out, so the array holds only entries with text in them.
    if (std::string_view endpoint = QUENLO_UPDATE_ENDPOINT; !endpoint.empty())
        updater["endpoints"].push_back(std::string(endpoint));
    updater["pubkey"] = QUENLO_UPDATE_PUBKEY;
    updater["windows"] = Json::object({{"installMode", "passive"}});
    c.plugins = Json::object({{"updater", std::move(updater)}});

    // Needs `product_name` and `version` set above. A version that does not parse would show as
    // 0.0.0 here while `c.version` keeps its text.
    c.package = PackageInfo{.name = c.product_name,
                            .version = parse_semver(c.version).value_or(SemVer{}),
                            .authors = {},
                            .description =
                                "Quenlo: tray app + window. Read selected text, paste "
                                "and export, in your cloned voice",
                            .package_name = "studio"};

    for (const auto& set : core_default_sets())
        for (const char* command : set.commands) {
            GrantedCommand grant;
            grant.windows = {"main"};
            // Each key, such as "plugin:app|version", gets exactly one grant. Its context stays at
            // the default "local", the only kind `shell_config` passes on.
            c.granted[fmt::format("plugin:{}|{}", set.module, command)] = {grant};
        }

    // The bridge script must stay first: `shell_config` skips the first element by position, so
    // another script put there would never reach the pages.
    c.global_api_scripts = {
        shell::bridge_script(shell::kBridgeHandler, shell::kOrigin),
        facility_script("autostart", {"enable", "disable", "is_enabled"}),
        facility_script("dialog", {"open", "save", "message", "ask", "confirm"}),
        facility_script("global-shortcut", {"register", "register_all", "unregister",
                                            "unregister_all", "is_registered"}),
        facility_script("notification", {"notify", "is_permission_granted", "request_permission"}),
        facility_script("updater", {"check", "download", "install", "download_and_install"}),
    };
    return c;
}

shell::ShellConfig shell_config(std::shared_ptr<const AppContext> context, bool automation) {
    shell::ShellConfig config;
    config.app_name = context->product_name;
    config.app_version = context->version;
    config.windows = context->windows;
    config.automation = automation;
    // Flattens the grants to a list of window labels per command. A key without a "local" grant is
    // not created at all, and webviews and scope are not carried over.
    for (const auto& [key, grants] : context->granted)
        for (const auto& grant : grants)
            if (grant.context == "local")
                config.granted[key].insert(config.granted[key].end(), grant.windows.begin(),
                                           grant.windows.end());
    // The shell carries the first script (its own global object) itself.
    if (context->with_global_api)
        config.init_scripts.assign(context->global_api_scripts.begin() + 1,
                                   context->global_api_scripts.end());
    // The lambda holds its own `shared_ptr`, so the context and its front end live as long as the
    // shell keeps the resolver.
    config.resolver = [context](std::string_view path) -> std::optional<shell::Resource> {
        auto found = context->frontend.resolve(path);
        if (!found) return std::nullopt;
        // The type comes from the file served and not from the request, so an unknown path that
        // falls back to index.html is typed as HTML. Only `bytes` is moved out; `found->path` is
        // still read below.
        shell::Resource r{std::move(found->bytes), shell::mime_type(found->path), {}};
        if (found->path.ends_with(".html"))
            r.content_security_policy = shell::policy_with_script_sources(
                context->content_security_policy, context->frontend.hashes(found->path));
        return r;
    };
    return config;
}

}  // namespace quenlo::studio

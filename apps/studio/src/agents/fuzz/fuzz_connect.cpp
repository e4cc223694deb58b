// The agents' connections, which edit other programs' files: Codex's config.toml as lines, Hermes'
// config.yaml as marked lines, and the JSON files of Cursor, the Claude app and Claude Code. The
// input's first byte picks the agent and whether its file exists; the rest is the file. In a home
// folder of its own the connect runs, then the disconnect:
// - a connect that is refused leaves every file as it was;
// - after a connect the agent's link reads as connected, after the disconnect as not;
// - a file that held nothing of the companion reads after the disconnect as it did before (the
//   JSON files give back every value, less what the editors document they tidy: an emptied list
//   of hooks, an emptied server table of the Claude app), and a file the connect made is gone.
// Claude Code's server is added by its own program, so for it only the hooks' edit of the value
// is run.
#include <signal.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apps/studio/src/agents/config_lines.h"
#include "apps/studio/src/agents/connect.h"
#include "base/json.h"
#include "base/utf.h"
#include "base/fuzz/check.h"

namespace {

namespace fs = std::filesystem;
using quenlo::Json;
using quenlo::fuzz::require;
using quenlo::fuzz::require_same;

constexpr std::string_view kKey = "qn-0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint16_t kPort = 47821;
constexpr std::string_view kBom = "\xef\xbb\xbf";

// In memory where the system has a folder for it, as every write of the editors is synced:
// <folder>/quenlo-fuzz-connect-<pid>. libFuzzer ends its process without the exit handlers, so
// the homes of processes that have ended are removed at the start.
const fs::path& home() {
    static const fs::path path = [] {
        std::error_code ec;
        const fs::path folder = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        const std::string prefix = "quenlo-fuzz-connect-";
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                fs::remove_all(entry.path(), ec);
        }
        const fs::path mine = folder / (prefix + std::to_string(::getpid()));
        ::setenv("QUENLO_HOME", mine.c_str(), 1);
        return mine;
    }();
    return path;
}

void reset_home() {
    std::error_code ec;
    fs::remove_all(home(), ec);
    fs::create_directories(home());
}

std::optional<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Whether the text may name the companion in any way: then the disconnect takes what it finds.
bool names_us(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("quenlo") != std::string::npos;
}

std::string_view without_bom(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

// A value whose objects all have distinct keys, so that comparing it means something.
bool unique_keys(const Json& v) {
    if (v.is_array()) {
        for (const Json& e : v)
            if (!unique_keys(e)) return false;
    } else if (v.is_object()) {
        std::set<std::string> seen;
        for (const auto& [k, e] : v.items())
            if (!seen.insert(k).second || !unique_keys(e)) return false;
    }
    return true;
}

// The original JSON value when the comparison of the disconnect's result with it means something.
std::optional<Json> plain_json(const std::optional<std::string>& original) {
    if (!original || names_us(*original)) return std::nullopt;
    auto v = quenlo::parse_json(without_bom(*original));
    if (!v || !unique_keys(*v) || names_us(quenlo::write_json(*v, false))) return std::nullopt;
    return *v;
}

// What the hooks' removal tidies: every list under "hooks" left empty goes.
void drop_empty_hook_lists(Json& v) {
    auto hooks = v.find("hooks");
    if (hooks == v.end() || !hooks->is_object()) return;
    Json kept = Json::object();
    for (auto& [event, list] : hooks->items())
        if (!list.is_array() || !list.empty()) kept[event] = list;
    *hooks = std::move(kept);
}

std::optional<Json> read_json_at(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::nullopt;
    auto v = quenlo::parse_json(without_bom(*bytes));
    require(v.has_value(), "a JSON file the editors wrote reads");
    return *v;
}

void codex(const std::optional<std::string>& original) {
    const fs::path config = home() / ".codex" / "config.toml";
    const fs::path hooks = home() / ".codex" / "hooks.json";
    if (original) put(config, *original);
    if (!quenlo::install_codex(kKey, kPort)) {
        require(read_bytes(config) == original && !fs::exists(hooks),
                "a refused connect leaves the files");
        return;
    }
    const auto on = quenlo::codex_link();
    require(on.replies && on.tool && on.alerts, "Codex reads as connected");
    require(quenlo::uninstall_codex().has_value(), "Codex disconnects");
    const auto off = quenlo::codex_link();
    require(!off.replies && !off.tool && !off.alerts, "Codex reads as disconnected");
    require(!fs::exists(hooks), "the hooks file the connect made is gone");
    if (!original) {
        require(!fs::exists(config), "the config the connect made is gone");
        return;
    }
    if (names_us(*original)) return;
    auto before = quenlo::parse_toml(without_bom(*original), config);
    auto after_bytes = read_bytes(config);
    require(after_bytes.has_value(), "the config stays");
    auto after = quenlo::parse_toml(without_bom(*after_bytes), config);
    require(before && after && *before == *after, "the config reads as it did before");
}

std::optional<std::string> yaml_dump(const std::string& text) {
    try {
        return YAML::Dump(YAML::Load(text));
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

// Whether the text holds only characters YAML allows; yaml-cpp reads others in ways that differ
// with a final line break.
bool yaml_printable(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = quenlo::next_char(text, i);
        const bool allowed = c == 0x09 || c == 0x0a || c == 0x0d || (c >= 0x20 && c <= 0x7e) ||
                             c == 0x85 || (c >= 0xa0 && c <= 0xd7ff) ||
                             (c >= 0xe000 && c <= 0xfffd) || c >= 0x10000;
        if (!allowed) return false;
    }
    return true;
}

void hermes(const std::optional<std::string>& original) {
    const fs::path config = home() / ".hermes" / "config.yaml";
    if (original) put(config, *original);
    if (!quenlo::install_hermes(kKey, kPort)) {
        require(read_bytes(config) == original, "a refused connect leaves the file");
        return;
    }
    // Entries added under an event line of the user's carry the marker, the event line does not:
    // the link then reads the alerts as off.
    bool event_of_theirs = false;
    if (original)
        for (const auto& line : quenlo::split_config_lines(*original))
            event_of_theirs = event_of_theirs ||
                              quenlo::trim_ascii_start(line).starts_with("pre_approval_request:");
    const auto on = quenlo::hermes_link();
    require(on.tool && (on.alerts || event_of_theirs), "Hermes reads as connected");
    auto connected = read_bytes(config);
    require(connected &&
                quenlo::hermes_yaml_holds_companion(std::string(without_bom(*connected)), config)
                    .value_or(false),
            "Hermes' config holds the companion");
    require(quenlo::uninstall_hermes().has_value(), "Hermes disconnects");
    const auto off = quenlo::hermes_link();
    require(!off.tool && !off.alerts, "Hermes reads as disconnected");
    if (names_us(*original) || !yaml_printable(*original)) return;
    auto after = read_bytes(config);
    require(after.has_value(), "the config stays");
    // The editor writes LF line breaks and a final one, which YAML reads as any others.
    const auto before_tree =
        yaml_dump(quenlo::join_config_lines(quenlo::split_config_lines(without_bom(*original))));
    if (!before_tree) return;
    const auto after_tree = yaml_dump(std::string(without_bom(*after)));
    require(after_tree.has_value(), "the config still reads");
    require_same(*after_tree, *before_tree, "the config reads as it did before");
}

void cursor(const std::optional<std::string>& original, bool hooks_file) {
    const fs::path mcp = home() / ".cursor" / "mcp.json";
    const fs::path hooks = home() / ".cursor" / "hooks.json";
    const fs::path& mine = hooks_file ? hooks : mcp;
    const fs::path& other = hooks_file ? mcp : hooks;
    fs::create_directories(home() / ".cursor");
    if (original) put(mine, *original);
    if (!quenlo::install_cursor(kKey, kPort)) {
        require(read_bytes(mine) == original && !fs::exists(other),
                "a refused connect leaves the files");
        return;
    }
    const auto on = quenlo::cursor_link();
    require(on.tool && on.replies, "Cursor reads as connected");
    require(quenlo::uninstall_cursor().has_value(), "Cursor disconnects");
    const auto off = quenlo::cursor_link();
    require(!off.tool && !off.replies, "Cursor reads as disconnected");
    require(!fs::exists(other), "the file the connect made is gone");
    if (!original) {
        require(!fs::exists(mine), "the file the connect made is gone");
        return;
    }
    auto expected = plain_json(original);
    if (!expected || !expected->is_object()) return;
    if (hooks_file) {
        if (!expected->contains("version")) (*expected)["version"] = 1;
        if (!expected->contains("hooks")) (*expected)["hooks"] = Json::object();
        drop_empty_hook_lists(*expected);
    } else if (!expected->contains("mcpServers")) {
        (*expected)["mcpServers"] = Json::object();
    }
    require(read_json_at(mine) == expected, "the file reads as it did before");
}

void claude_app(const std::optional<std::string>& original) {
    const fs::path config =
        home() / "AppData" / "Roaming" / "Claude" / "claude_desktop_config.json";
    fs::create_directories(config.parent_path());
    if (original) put(config, *original);
    if (!quenlo::install_claude_app(kKey, kPort)) {
        require(read_bytes(config) == original, "a refused connect leaves the file");
        return;
    }
    require(quenlo::claude_app_link().tool, "the Claude app reads as connected");
    require(quenlo::uninstall_claude_app().has_value(), "the Claude app disconnects");
    require(!quenlo::claude_app_link().tool, "the Claude app reads as disconnected");
    if (!original) {
        require(!fs::exists(config), "the file the connect made is gone");
        return;
    }
    auto expected = plain_json(original);
    if (!expected || !expected->is_object()) return;
    // An emptied server table goes with the companion's entry.
    if (auto servers = expected->find("mcpServers");
        servers != expected->end() && servers->is_object() && servers->empty())
        expected->erase("mcpServers");
    require(read_json_at(config) == expected, "the file reads as it did before");
}

// Claude Code's hooks: the settings value gets the companion's hooks and loses them again.
void claude_code(const std::optional<std::string>& original) {
    const fs::path settings = home() / ".claude" / "settings.json";
    if (original) put(settings, *original);
    auto doc = quenlo::read_json_doc(settings);
    if (!doc) return;
    const std::string command = "/opt/tallowby/quenlo-say --claude-hook";
    if (!quenlo::merge_hooks(doc->value, command,
                             {{"Stop", std::nullopt},
                              {"Notification", std::nullopt},
                              {"PermissionRequest", std::nullopt},
                              {"PreToolUse", std::string("AskUserQuestion")}}))
        return;
    const std::string written = quenlo::json_text(doc->value, doc->form);
    auto connected = quenlo::parse_json(without_bom(written));
    require(connected.has_value(), "the settings with the hooks read");
    require(quenlo::hook_has_companion(*connected, "Stop") &&
                quenlo::hook_has_companion(*connected, "PermissionRequest"),
            "the settings hold the hooks");
    require(quenlo::remove_companion_hooks(*connected), "the hooks are found again");
    require(!quenlo::hook_has_companion(*connected, "Stop") &&
                !quenlo::hook_has_companion(*connected, "Notification") &&
                !quenlo::hook_has_companion(*connected, "PermissionRequest") &&
                !quenlo::hook_has_companion(*connected, "PreToolUse"),
            "the hooks are gone");
    auto expected = plain_json(original);
    if (!expected) return;
    if (!expected->contains("hooks")) (*expected)["hooks"] = Json::object();
    drop_empty_hook_lists(*expected);
    require(*connected == *expected, "the settings read as they did before");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    reset_home();
    std::optional<std::string> original;
    if (!(data[0] & 0x80)) original.emplace(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch ((data[0] & 0x7f) % 6) {
        case 0:
            codex(original);
            break;
        case 1:
            hermes(original);
            break;
        case 2:
            cursor(original, false);
            break;
        case 3:
            cursor(original, true);
            break;
        case 4:
            claude_app(original);
            break;
        case 5:
            claude_code(original);
            break;
    }
    return 0;
}

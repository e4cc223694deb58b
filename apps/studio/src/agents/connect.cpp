#include "apps/studio/src/agents/connect.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {

namespace {

constexpr std::string_view kCompanion = "quenlo-say";
constexpr std::size_t kMaxAgentFile = 64u << 20;

std::uint64_t seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    out += '"';
    return out;
}

bool names_companion(const Json& v) {
    return write_json(v, false).find(kCompanion) != std::string::npos;
}

}  // namespace

Result<std::filesystem::path> agent_home_dir() {
    for (const char* name : {"QUENLO_HOME", "USERPROFILE", "HOME"})
        if (const char* v = std::getenv(name)) return std::filesystem::path(v);
    return fail("no home folder");
}

Status backup_file(const std::filesystem::path& path) { return backup_file(path, seconds_now()); }

Status backup_file(const std::filesystem::path& path, std::uint64_t unix_secs) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return {};
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto name = path.filename().u8string();
    std::string valid(reinterpret_cast<const char*>(name.data()), name.size());
    if (!valid_utf8(valid)) {
        std::string fixed;
        std::size_t i = 0;
        while (i < valid.size()) append_utf8(fixed, next_char(valid, i));
        valid = std::move(fixed);
    }
    auto backup = path.parent_path() / fmt::format("{}.quenlo-backup-{}", valid, unix_secs);
    return platform::write_atomic_with_mode(backup, *bytes, 0600);
}

Result<Json> read_json_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return Json::object();
    auto bytes = read_file(path, kMaxAgentFile);
    if (!bytes)
        return std::unexpected(
            std::move(bytes.error()).context(fmt::format("read {}", path.string())));
    if (bytes->empty()) return Json::object();
    if (!valid_utf8(*bytes)) return fail(fmt::format("{} is not UTF-8 text", path.string()));
    return parse_json(*bytes);
}

Status write_json_file(const std::filesystem::path& path, const Json& value) {
    return write_agent_file(path, write_json(value, true));
}

Status write_agent_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto ok = backup_file(path); !ok) return ok;
    std::error_code ec;
    // Through a link, the file it names is replaced; the link stays a link.
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        target = std::filesystem::weakly_canonical(path, ec);
        if (ec) return fail(fmt::format("{}: {}", path.string(), ec.message()));
    }
    if (auto parent = target.parent_path(); !parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(fmt::format("{}: {}", parent.string(), ec.message()));
    }
    const unsigned mode = platform::file_mode(target).value_or(0644);
    return platform::write_atomic_with_mode(target, bytes, mode);
}

void drop_companion_entries(Json& list) {
    if (!list.is_array()) return;
    Json kept = Json::array();
    for (auto& item : list)
        if (!names_companion(item)) kept.push_back(std::move(item));
    list = std::move(kept);
}

bool remove_companion_hooks(Json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("hooks");
    if (it == value.end() || !it->is_object()) return false;
    bool removed = false;
    Json kept = Json::object();
    for (auto& [event, list] : it->items()) {
        if (list.is_array()) {
            const auto before = list.size();
            drop_companion_entries(list);
            removed = removed || list.size() != before;
            if (list.empty()) continue;
        }
        kept[event] = std::move(list);
    }
    *it = std::move(kept);
    return removed;
}

Status merge_hooks(Json& settings, std::string_view command,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& events) {
    if (!settings.is_object()) return fail("unexpected settings format");
    if (settings.find("hooks") == settings.end())
        settings["hooks"] = Json::object();
    else
        (void)remove_companion_hooks(settings);
    for (const auto& [event, matcher] : events) {
        Json hook = Json::object();
        hook["type"] = "command";
        hook["command"] = std::string(command);
        hook["timeout"] = 10;
        Json entry = Json::object();
        entry["hooks"] = Json::array({hook});
        if (matcher) entry["matcher"] = *matcher;
        Json& hooks = settings["hooks"];
        if (!hooks.is_object()) return fail("hooks isn't an object");
        if (!hooks.contains(event)) hooks[event] = Json::array();
        Json& list = hooks[event];
        if (!list.is_array()) return fail("hook list isn't an array");
        list.push_back(std::move(entry));
    }
    return {};
}

bool hook_has_companion(const Json& value, std::string_view event) {
    if (!value.is_object()) return false;
    auto hooks = value.find("hooks");
    if (hooks == value.end() || !hooks->is_object()) return false;
    auto list = hooks->find(std::string(event));
    if (list == hooks->end()) return false;
    return names_companion(*list);
}

std::string toml_quote(std::string_view text) { return quote(text); }
std::string yaml_quote(std::string_view text) { return quote(text); }
bool has_space(std::string_view text) { return text.find(' ') != std::string_view::npos; }

}  // namespace quenlo

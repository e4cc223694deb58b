#include "apps/studio/src/stores/settings.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <system_error>

#include "apps/studio/src/stores/voices.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

// Past this settings.json counts as damaged; in use it holds a few kilobytes.
constexpr std::size_t kMaxSettingsBytes = 4u << 20;

constexpr std::array<std::string_view, 31> kKeys = {
    "active_voice",      "speed",              "pronunciations",   "shortcut_read",
    "shortcut_stop",     "shortcut_clip",      "shortcut_screen",  "agents_enabled",
    "agent_reply",       "agent_voice",        "shortcuts_off",    "clip_auto_paste",
    "agent_alerts",      "ui_language",        "auto_any_language", "reading_languages",
    "auto_update",       "update_announced",   "audiobook_dir",    "audiobook_format",
    "conversations",     "cast",               "agent_voices",     "quiet_hours",
    "quiet_from",        "quiet_to",           "quiet_when_watching", "history_keep_all",
    "history_max_items", "history_max_mb",     "history_max_days",
};

// Reads one member into its field; `i` is the member's index in kKeys.
Status read_member(Settings& s, std::size_t i, const Json& v) {
    const std::string_view key = kKeys[i];
    switch (i) {
        case 0: return read_value(v, key, s.active_voice);
        case 1: return read_value(v, key, s.speed);
        case 2: {
            auto r = read_pronunciations(v);
            if (!r) return std::unexpected(r.error());
            s.pronunciations = std::move(*r);
            return {};
        }
        case 3: return read_value(v, key, s.shortcut_read);
        case 4: return read_value(v, key, s.shortcut_stop);
        case 5: return read_value(v, key, s.shortcut_clip);
        case 6: return read_value(v, key, s.shortcut_screen);
        case 7: return read_value(v, key, s.agents_enabled);
        case 8: return read_value(v, key, s.agent_reply);
        case 9: return read_value(v, key, s.agent_voice);
        case 10: return read_value(v, key, s.shortcuts_off);
        case 11: return read_value(v, key, s.clip_auto_paste);
        case 12: return read_value(v, key, s.agent_alerts);
        case 13: return read_value(v, key, s.ui_language);
        case 14: return read_value(v, key, s.auto_any_language);
        case 15: return read_value(v, key, s.reading_languages);
        case 16: return read_value(v, key, s.auto_update);
        case 17: return read_value(v, key, s.update_announced);
        case 18: return read_value(v, key, s.audiobook_dir);
        case 19: return read_value(v, key, s.audiobook_format);
        case 20: return read_value(v, key, s.conversations);
        case 21: return read_value(v, key, s.cast);
        case 22: return read_value(v, key, s.agent_voices);
        case 23: return read_value(v, key, s.quiet_hours);
        case 24: return read_value(v, key, s.quiet_from);
        case 25: return read_value(v, key, s.quiet_to);
        case 26: return read_value(v, key, s.quiet_when_watching);
        case 27: return read_value(v, key, s.history_keep_all);
        case 28: return read_value(v, key, s.history_max_items);
        case 29: return read_value(v, key, s.history_max_mb);
        case 30: return read_value(v, key, s.history_max_days);
    }
    return {};
}

void write_settings_to(JsonWriter& w, const Settings& s) {
    w.begin_object();
    w.member("active_voice", s.active_voice).member("speed", s.speed).key("pronunciations");
    w.begin_array();
    for (const auto& p : s.pronunciations) write_pronunciation(w, p);
    w.end_array();
    w.member("shortcut_read", s.shortcut_read)
        .member("shortcut_stop", s.shortcut_stop)
        .member("shortcut_clip", s.shortcut_clip)
        .member("shortcut_screen", s.shortcut_screen)
        .member("agents_enabled", s.agents_enabled)
        .member("agent_reply", s.agent_reply)
        .member("agent_voice", s.agent_voice)
        .member("shortcuts_off", s.shortcuts_off)
        .member("clip_auto_paste", s.clip_auto_paste)
        .member("agent_alerts", s.agent_alerts)
        .member("ui_language", s.ui_language)
        .member("auto_any_language", s.auto_any_language)
        .member("reading_languages", s.reading_languages)
        .member("auto_update", s.auto_update)
        .member("update_announced", s.update_announced)
        .member("audiobook_dir", s.audiobook_dir)
        .member("audiobook_format", s.audiobook_format)
        .member("conversations", s.conversations)
        .member("cast", s.cast)
        .member("agent_voices", s.agent_voices)
        .member("quiet_hours", s.quiet_hours)
        .member("quiet_from", s.quiet_from)
        .member("quiet_to", s.quiet_to)
        .member("quiet_when_watching", s.quiet_when_watching)
        .member("history_keep_all", s.history_keep_all)
        .member("history_max_items", s.history_max_items)
        .member("history_max_mb", s.history_max_mb)
        .member("history_max_days", s.history_max_days)
        .end_object();
}

std::string write_settings(const Settings& s, bool pretty) {
    JsonWriter w(pretty);
    write_settings_to(w, s);
    return w.take();
}

std::filesystem::path settings_path(const std::filesystem::path& data_dir) {
    return data_dir / "settings.json";
}

// True when `bytes` would load as a record, so replacing them loses nothing the user could want.
bool readable_settings(std::string_view bytes) {
    auto doc = parse_json(bytes);
    return doc && read_settings_json(*doc);
}

// Moves a settings.json that would not load (unreadable, too large, not a regular file, not a
// record) aside to settings.json.bad, so the save about to replace it loses nothing the user
// could want back. The move is a rename, which needs no read access to the file. When the move
// fails the save must not go on.
Status keep_damaged(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    // A folder of that name is never replaced (the save's rename onto it fails), so it is left.
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};
    if (auto old = read_file(path, kMaxSettingsBytes); old && readable_settings(*old)) return {};
    auto bad = path;
    bad += ".bad";
    std::filesystem::rename(path, bad, ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    std::fprintf(stderr, "settings: settings.json could not be read; kept it as %s\n", bad.c_str());
    return {};
}

}  // namespace

Result<Settings> read_settings_json(const Json& v) {
    if (!v.is_object() && !v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct Settings", v.type_name()));
    auto members = record_members(v, kKeys);
    if (!members) return std::unexpected(members.error());
    Settings s;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (!(*members)[i]) continue;
        if (auto r = read_member(s, i, *(*members)[i]); !r) return std::unexpected(r.error());
    }
    return s;
}

std::string write_settings_json(const Settings& s) { return write_settings(s, false); }
std::string settings_pretty_json(const Settings& s) { return write_settings(s, true); }

void migrate_voice_map(std::map<std::string, std::string>& map) {
    for (auto& [_, id] : map) id = migrate_preset_id(id);
}

Settings Settings::load(const std::filesystem::path& data_dir) {
    Settings s;
    auto bytes = read_file(settings_path(data_dir), kMaxSettingsBytes);
    if (bytes) {
        if (auto doc = parse_json(*bytes)) {
            if (auto read = read_settings_json(*doc)) s = std::move(*read);
            if (!doc->is_object() || !doc->contains("history_max_items")) {
                s.history_max_items = 200;
                s.history_max_mb = 0;
            }
        }
    }
    if (s.active_voice) s.active_voice = migrate_preset_id(*s.active_voice);
    if (s.agent_voice) s.agent_voice = migrate_preset_id(*s.agent_voice);
    migrate_voice_map(s.cast);
    migrate_voice_map(s.agent_voices);
    if (s.shortcut_clip == "Ctrl+Alt+M") s.shortcut_clip = "Ctrl+Alt+V";
    return s;
}

Status Settings::save(const std::filesystem::path& data_dir, const Settings& settings) {
    auto path = settings_path(data_dir);
    if (auto kept = keep_damaged(path); !kept) return kept;
    JsonWriter w(true);
    write_settings_to(w, settings);
    auto text = w.finish();
    if (!text) return std::unexpected(text.error());
    return write_atomic(path, *text);
}

void Settings::set_shortcut(std::string_view action, std::string accelerator) {
    if (action == "read")
        shortcut_read = std::move(accelerator);
    else if (action == "stop")
        shortcut_stop = std::move(accelerator);
    else if (action == "clip")
        shortcut_clip = std::move(accelerator);
    else if (action == "screen")
        shortcut_screen = std::move(accelerator);
}

}  // namespace quenlo

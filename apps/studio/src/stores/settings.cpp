#include "apps/studio/src/stores/settings.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "apps/studio/src/stores/voices.h"
#include "base/fields.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

// Past this settings.json counts as damaged; in use it holds a few kilobytes.
constexpr std::size_t kMaxSettingsBytes = 4u << 20;

Status read_rules(const Json& v, std::string_view, Settings& s) {
    return read_into(read_pronunciations(v), s.pronunciations);
}

void write_rules(JsonWriter& w, const Settings& s) {
    w.begin_array();
    for (const auto& p : s.pronunciations) write_pronunciation(w, p);
    w.end_array();
}

// Every member may be absent: a file written by an older copy keeps the newer defaults.
constexpr Field<Settings> kFields[] = {
    defaulted_field<&Settings::active_voice>("active_voice"),
    defaulted_field<&Settings::speed>("speed"),
    {"pronunciations", Need::defaulted, read_rules, write_rules},
    defaulted_field<&Settings::shortcut_read>("shortcut_read"),
    defaulted_field<&Settings::shortcut_stop>("shortcut_stop"),
    defaulted_field<&Settings::shortcut_clip>("shortcut_clip"),
    defaulted_field<&Settings::shortcut_screen>("shortcut_screen"),
    defaulted_field<&Settings::agents_enabled>("agents_enabled"),
    word_field<&Settings::agent_reply>("agent_reply", Need::defaulted),
    defaulted_field<&Settings::agent_voice>("agent_voice"),
    defaulted_field<&Settings::shortcuts_off>("shortcuts_off"),
    defaulted_field<&Settings::clip_auto_paste>("clip_auto_paste"),
    defaulted_field<&Settings::agent_alerts>("agent_alerts"),
    defaulted_field<&Settings::ui_language>("ui_language"),
    defaulted_field<&Settings::auto_any_language>("auto_any_language"),
    defaulted_field<&Settings::reading_languages>("reading_languages"),
    defaulted_field<&Settings::auto_update>("auto_update"),
    defaulted_field<&Settings::update_announced>("update_announced"),
    defaulted_field<&Settings::audiobook_dir>("audiobook_dir"),
    word_field<&Settings::audiobook_format>("audiobook_format", Need::defaulted),
    defaulted_field<&Settings::conversations>("conversations"),
    defaulted_field<&Settings::cast>("cast"),
    defaulted_field<&Settings::agent_voices>("agent_voices"),
    defaulted_field<&Settings::quiet_hours>("quiet_hours"),
    defaulted_field<&Settings::quiet_from>("quiet_from"),
    defaulted_field<&Settings::quiet_to>("quiet_to"),
    defaulted_field<&Settings::quiet_when_watching>("quiet_when_watching"),
    defaulted_field<&Settings::history_keep_all>("history_keep_all"),
    defaulted_field<&Settings::history_max_items>("history_max_items"),
    defaulted_field<&Settings::history_max_mb>("history_max_mb"),
    defaulted_field<&Settings::history_max_days>("history_max_days"),
};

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

std::string Settings::*shortcut_member(ShortcutAction action) {
    switch (action) {
        case ShortcutAction::read:
            return &Settings::shortcut_read;
        case ShortcutAction::stop:
            return &Settings::shortcut_stop;
        case ShortcutAction::clip:
            return &Settings::shortcut_clip;
        case ShortcutAction::screen:
            return &Settings::shortcut_screen;
    }
    std::unreachable();
}

}  // namespace

Result<Settings> read_settings_json(const Json& v) {
    if (!v.is_object() && !v.is_array())
        return fail(fmt::format("invalid type: {}, expected struct Settings", v.type_name()));
    return read_record(v, kFields);
}

std::string write_settings_json(const Settings& s) { return record_text(kFields, s, false); }
std::string settings_pretty_json(const Settings& s) { return record_text(kFields, s, true); }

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
    RETURN_IF_ERROR(keep_damaged(path));
    JsonWriter w(true);
    write_record(w, kFields, settings);
    ASSIGN_OR_RETURN(auto text, w.finish());
    return write_atomic(path, text);
}

void Settings::set_shortcut(std::string_view action, std::string accelerator) {
    if (auto known = kShortcutActionWords.find(action))
        this->*shortcut_member(*known) = std::move(accelerator);
}

const std::string& Settings::shortcut(ShortcutAction action) const {
    return this->*shortcut_member(action);
}

}  // namespace quenlo

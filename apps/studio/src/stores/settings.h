// The user's preferences and settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/stores/history.h"
#include "base/error.h"
#include "base/json.h"
#include "base/words.h"
#include "voice-engine/pronunciation.h"

namespace quenlo {

// How an agent's final answer is read: not at all, its first 280 characters, or whole.
enum class AgentReply { off, brief, full };
inline constexpr WordTable<AgentReply, 3> kAgentReplyWords{
    {{AgentReply::off, "off"}, {AgentReply::brief, "short"}, {AgentReply::full, "full"}}};
static_assert(kAgentReplyWords.one_row_each());
using StoredAgentReply = StoredWord<kAgentReplyWords>;

// An audiobook as one M4B with chapter marks, or as one M4A per chapter in a folder.
enum class AudiobookFormat { single, chapters };
inline constexpr WordTable<AudiobookFormat, 2> kAudiobookFormatWords{
    {{AudiobookFormat::single, "single"}, {AudiobookFormat::chapters, "chapters"}}};
static_assert(kAudiobookFormatWords.one_row_each());
using StoredAudiobookFormat = StoredWord<kAudiobookFormatWords>;

// The actions of the global shortcuts, in registration and reset order.
enum class ShortcutAction { read, stop, clip, screen };
inline constexpr WordTable<ShortcutAction, 4> kShortcutActionWords{
    {{ShortcutAction::read, "read"},
     {ShortcutAction::stop, "stop"},
     {ShortcutAction::clip, "clip"},
     {ShortcutAction::screen, "screen"}}};
static_assert(kShortcutActionWords.one_row_each());

struct Settings {
    std::optional<std::string> active_voice;
    float speed = 1.0f;
    std::vector<Pronunciation> pronunciations;
    std::string shortcut_read = "Ctrl+Alt+R";
    std::string shortcut_stop = "Ctrl+Alt+S";
    std::string shortcut_clip = "Ctrl+Alt+V";
    std::string shortcut_screen = "Ctrl+Alt+O";
    bool agents_enabled = false;
    StoredAgentReply agent_reply = AgentReply::brief;
    std::optional<std::string> agent_voice;
    std::vector<std::string> shortcuts_off;
    bool clip_auto_paste = true;
    bool agent_alerts = true;
    std::string ui_language = "auto";
    bool auto_any_language = true;
    std::vector<std::string> reading_languages;
    bool auto_update = true;
    std::string update_announced;
    std::string audiobook_dir;
    StoredAudiobookFormat audiobook_format = AudiobookFormat::single;
    bool conversations = true;
    std::map<std::string, std::string> cast;
    std::map<std::string, std::string> agent_voices;
    bool quiet_hours = false;
    std::string quiet_from = "22:00";
    std::string quiet_to = "07:00";
    bool quiet_when_watching = false;
    bool history_keep_all = false;
    std::uint32_t history_max_items = 100;
    std::uint32_t history_max_mb = 300;
    std::uint32_t history_max_days = 0;

    bool operator==(const Settings&) const = default;

    static Settings defaults() { return Settings{}; }
    // settings.json of `data_dir` with the migrations applied; never fails and never writes.
    static Settings load(const std::filesystem::path& data_dir);
    // Writes the whole record as pretty JSON through settings.tmp. A settings.json that would not
    // load is first moved aside to settings.json.bad; when that fails nothing is written.
    static Status save(const std::filesystem::path& data_dir, const Settings& settings);

    // Sets the accelerator of the action the word names; other words change nothing.
    void set_shortcut(std::string_view action, std::string accelerator);
    // The accelerator of `action`.
    const std::string& shortcut(ShortcutAction action) const;

    // The history-retention members as one `HistoryKeep`, and back.
    HistoryKeep history_keep() const {
        return {history_keep_all, history_max_items, history_max_mb, history_max_days};
    }
    void set_history_keep(const HistoryKeep& keep) {
        history_keep_all = keep.keep_all;
        history_max_items = keep.max_items;
        history_max_mb = keep.max_mb;
        history_max_days = keep.max_days;
    }
};

Result<Settings> read_settings_json(const Json& v);
// The compact form.
std::string write_settings_json(const Settings& s);
// The pretty form of settings.json.
std::string settings_pretty_json(const Settings& s);

void migrate_voice_map(std::map<std::string, std::string>& map);

}  // namespace quenlo

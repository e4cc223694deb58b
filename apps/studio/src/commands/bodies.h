// The bodies behind the command names, one per row of the command table, declared here by the
// file of their subject and defined there. A row names its body, so a command cannot be added
// without one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/studio/src/commands/dispatch.h"
#include "apps/studio/src/state/i18n.h"
#include "base/error.h"
#include "base/json.h"

namespace quenlo {

struct AppState;
struct Settings;

// The arguments of one call, in the command's order (at most four).
struct CommandArgs {
    std::array<ArgValue, 4> values;
    ArgValue& operator[](std::size_t i) { return values[i]; }
};

// Typed views of the argument at `i`, read by the dispatcher with the command's kinds.
inline const std::string& text_arg(CommandArgs& args, std::size_t i) {
    return std::get<std::string>(args[i]);
}
inline std::optional<std::string> optional_text_arg(CommandArgs& args, std::size_t i) {
    if (auto* s = std::get_if<std::string>(&args[i])) return *s;
    return std::nullopt;
}
inline bool flag_arg(CommandArgs& args, std::size_t i) { return std::get<bool>(args[i]); }
inline std::optional<bool> optional_flag_arg(CommandArgs& args, std::size_t i) {
    if (auto* b = std::get_if<bool>(&args[i])) return *b;
    return std::nullopt;
}
inline std::uint64_t whole_arg(CommandArgs& args, std::size_t i) {
    return std::get<std::uint64_t>(args[i]);
}
inline std::optional<std::uint64_t> optional_whole_arg(CommandArgs& args, std::size_t i) {
    if (auto* n = std::get_if<std::uint64_t>(&args[i])) return *n;
    return std::nullopt;
}
inline float decimal_arg(CommandArgs& args, std::size_t i) { return std::get<float>(args[i]); }
template <class T>
T take_arg(CommandArgs& args, std::size_t i) {
    return std::move(std::get<T>(args[i]));
}

// A failure as the page is told it: its lines in the interface language, causes and kind kept.
inline std::unexpected<Error> failure(const Error& e, const Translate& translate) {
    return std::unexpected(i18n::page_error(e, translate));
}

// A text as a JSON string.
inline std::string json_string(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// settings.cpp: writes the settings held under their lock, for every body that changes them; the
// in-memory change stays whatever happens. Answers empty, or the failed save.
CommandAnswer save_locked(AppState& state, const Settings& settings, const Translate& translate);

// status.cpp: the program's information, the engine status and the download retry.
CommandAnswer get_info_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer get_status_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer retry_download_body(const CommandEnv& env, CommandArgs& args);
// The links and installed flags of the agents in `info`, read from the agents' files. Slow when
// a file is large; takes no lock and never runs `claude`.
void read_agent_links(AppInfo& info);

// settings.cpp: the choices stored in the settings and applied at once.
CommandAnswer set_ui_language_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_reading_languages_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_clip_auto_paste_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer save_settings_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_autostart_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_conversations_body(const CommandEnv& env, CommandArgs& args);

// voices.cpp: recording, cloning, previewing and choosing the voices.
CommandAnswer start_recording_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer stop_recording_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer import_recording_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer pending_audio_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer check_clip_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer create_voice_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer voice_preview_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_active_voice_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer rename_voice_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer delete_voice_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_cast_voice_body(const CommandEnv& env, CommandArgs& args);

// shortcuts.cpp: the global shortcuts.
CommandAnswer set_shortcut_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer reset_shortcuts_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_shortcut_enabled_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_shortcuts_paused_body(const CommandEnv& env, CommandArgs& args);

// agents.cpp: connecting the agents, their preferences and the local speech service.
CommandAnswer connect_agent_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer disconnect_agent_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer save_agent_settings_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer save_agent_quiet_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_agent_voice_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer agent_details_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer agent_test_body(const CommandEnv& env, CommandArgs& args);

// speaking.cpp: reading aloud and the cast of a dialogue script.
CommandAnswer listen_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer try_voice_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer conversation_cast_body(const CommandEnv& env, CommandArgs& args);

// playback.cpp: the player's stop and pause, and text-to-file generation.
CommandAnswer stop_listening_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer pause_listening_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer generate_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer cancel_generate_body(const CommandEnv& env, CommandArgs& args);

// history.cpp: the spoken items and their audio.
CommandAnswer list_history_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer history_rows_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer history_speak_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer delete_history_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer clear_history_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer history_keep_preview_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer history_usage_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_history_keep_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer history_audio_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer history_audio_file_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer copy_history_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer save_history_body(const CommandEnv& env, CommandArgs& args);

// library.cpp: the reading library.
CommandAnswer library_list_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer library_set_position_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer library_delete_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer library_open_body(const CommandEnv& env, CommandArgs& args);

// documents.cpp: opening a document and reading the clipboard's picture.
CommandAnswer open_document_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer ocr_clipboard_body(const CommandEnv& env, CommandArgs& args);

// audiobooks.cpp: the audiobook jobs and their folder.
CommandAnswer audiobook_start_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_pause_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_resume_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_delete_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_choose_folder_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_list_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_reveal_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_tracks_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer audiobook_folder_label_body(const CommandEnv& env, CommandArgs& args);

// updates.cpp: the program's updates.
CommandAnswer update_status_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer check_update_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer install_update_body(const CommandEnv& env, CommandArgs& args);
CommandAnswer set_auto_update_body(const CommandEnv& env, CommandArgs& args);

}  // namespace quenlo

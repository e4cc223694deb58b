// The history commands: list, replay, delete and prune the spoken items, and their audio: played
// as raw bytes, copied to the clipboard as a file, or saved in its own format or as WAV. An item
// without audio of its own is spoken again for the clipboard and for saving.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/events.h"
#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/stores/history.h"
#include "platform/system/clipboard.h"
#include "voice-engine/pronunciation.h"

namespace quenlo {

struct AppState;

// The clipboard is opened this many times, this far apart, before it counts as busy.
inline constexpr int kClipboardTries = 6;
inline constexpr std::chrono::milliseconds kClipboardWait{5};

// Every readable entry, newest first, as a JSON array; with `first`, only the newest `first`,
// read without the records of the others (a long history's first rows); with `after`, only the
// entries that follow the entry of that id in the whole list (the next page of it).
std::string list_history(const History& history, std::optional<std::uint64_t> first = std::nullopt,
                         const std::optional<std::string>& after = std::nullopt);
// list_history's entries as the History screen's rows with the stamp of the history they were
// taken from; asked `unless` the stamp of an unchanged history, the stamp alone
// (History::rows_json).
std::string history_rows(const History& history, std::optional<std::uint64_t> first,
                         const std::optional<std::string>& after,
                         std::optional<std::uint64_t> unless);
// Speaks the entry again in its own voice when the library still knows it (never for a
// conversation), else in the active voice; the replay adds no history entry.
CommandAnswer history_speak(AppState& state, std::string_view id, const Translate& translate);
CommandAnswer delete_history(const History& history, std::string_view id,
                             const Translate& translate);
CommandAnswer clear_history(const History& history, const Translate& translate);
// [count, megabytes] of what `keep` would remove now; nothing is removed.
std::string history_keep_preview(const History& history, const HistoryKeep& keep);
// [count, megabytes] of the whole history.
std::string history_usage(const History& history);
// Stores the four values in the settings, then applies them; "history-changed" only when entries
// were removed. Answers their number.
CommandAnswer set_history_keep(AppState& state, EventSink& events, const HistoryKeep& keep,
                               const Translate& translate);

// The per-user private folder of clip files: "Tallowby" in the program's runtime folder, mode
// 0700, owner checked, not a link.
Result<std::filesystem::path> clip_folder();

// The entry's own audio file, there and a regular file; otherwise the failure in the interface
// language ("The file or folder isn't there.", or the not-a-file error for a folder).
Result<std::filesystem::path> stored_audio_file(AppState& state, std::string_view id,
                                                const Translate& translate);
// The file to put on the clipboard: the entry's own audio file (as `stored_audio_file`), or
// "{base}.m4a" in the clip folder, made from the entry's text spoken again (a file of that name is
// replaced).
Result<std::filesystem::path> copy_history_clip(AppState& state, std::string_view id,
                                                const Translate& translate);
// The entry's text synthesised again (24,000 Hz, at the reading speed, watermarked): in its own
// voice when the library knows it and it is no conversation, else in the active voice.
Result<std::vector<float>> render_history_entry(AppState& state, const Entry& entry,
                                                const Translate& translate);

// The bytes of the entry's audio file.
CommandAnswer history_audio(AppState& state, std::string_view id, const Translate& translate);
// The path of the entry's audio file, which `allow` first lets the window's player stream. The
// player streams a long file from it: from bytes in memory (a blob) the web view's media player
// plays only clips of a few megabytes.
CommandAnswer history_audio_file(AppState& state,
                                 const std::function<void(const std::filesystem::path&)>& allow,
                                 std::string_view id, const Translate& translate);
// Puts the clip of the entry on the clipboard as a file list of one file.
CommandAnswer copy_history(AppState& state, Clipboard* clipboard, std::string_view id,
                           const Translate& translate);
// Format "wav", or "m4a", "mp3" and "audio" for the stored form. Null when the dialog is
// cancelled, else the saved file's path.
CommandAnswer save_history(AppState& state, const SaveDialog& save_dialog, std::string_view id,
                           std::string_view format, const Translate& translate);

}  // namespace quenlo

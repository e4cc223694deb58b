// The one door of the front end: each command call's name is matched against the 69 commands,
// its arguments are read in the command's order, and exactly one answer goes back, either from
// the calling thread (main-thread commands) or from a task of the command pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/commands/command_table.h"
#include "apps/studio/src/commands/task_pool.h"
#include "apps/studio/src/stores/history.h"
#include "apps/studio/src/voices/recorder.h"
#include "base/json.h"
#include "platform/shell/bridge.h"
#include "platform/system/clipboard.h"
#include "platform/shell/hotkeys.h"
#include "voice-engine/pronunciation.h"

namespace quenlo {

struct AppInfo;

// What the command bodies reach besides their arguments. Everything it refers to, the pool among
// them, outlives every call; the pool's tasks use it from their threads.
struct CommandEnv {
    AppHandle app;  // the state, the events, the translator
    OpenDialog open_dialog;
    RecorderEnv recorder;
    TaskPool& tasks;
    SaveDialog save_dialog = {};
    SetAutostart set_autostart = {};
    std::shared_ptr<Clipboard> clipboard = {};  // none: copying fails
    // The program's configured version ("1.2.0").
    std::string version = {};
    // The launch-at-login entry is switched on; none or false when it cannot be read.
    std::function<bool()> autostart_enabled = {};
    // The global-hotkey facility; none while it has not been added.
    platform::GlobalHotkeys* hotkeys = nullptr;
    // The folder picker, opened at the given folder: the chosen folder, none on cancel.
    std::function<Result<std::optional<std::filesystem::path>>(const std::filesystem::path&)>
        pick_folder = {};
    ReadClipboardPicture clipboard_picture = {};  // for ocr_clipboard
    // Fills the agents' links of get_info from their files; none: `read_agent_links`.
    std::function<void(AppInfo&)> agent_links = {};
    // Lets the window's media player stream this file through the local-file protocol; none in
    // tests without a window.
    std::function<void(const std::filesystem::path&)> allow_asset = {};
};

// A decoded argument; monostate for an optional one that is absent or null.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, float,
                              std::vector<std::string>, std::vector<Pronunciation>, HistoryKeep>;

// A call's arguments as the bridge delivers them: JSON text, or raw bytes. The text is parsed on
// the first read only, so a command without arguments never looks at it.
class Payload {
  public:
    Payload(std::string_view text, bool bytes) : text_(text), bytes_(bytes) {}
    bool bytes() const { return bytes_; }
    // The JSON object, or the reader's error for a text that is none.
    const Result<Json>& object();

  private:
    std::string_view text_;
    bool bytes_;
    std::optional<Result<Json>> parsed_;
};

// One argument of `command` under `key`, or its error (not yet wrapped with the key).
Result<ArgValue> read_arg(std::string_view command, std::string_view key, Payload& payload,
                          ArgKind kind);

// "invalid args `{key}` for command `{command}`: {inner}", never translated.
std::string arg_error(std::string_view key, std::string_view command, std::string_view inner);

// Answers once: the JSON text ("null" for an empty one) or the raw bytes; else the error's
// failure record in the interface language, which the page receives as the call's rejection.
void answer_call(shell::Responder responder, AnswerKind kind, CommandAnswer result,
                 const Translate& translate);

// Handles one call from the shell's event loop. False for a name not in the table: `call` is left
// as it was, unanswered, for the shell to answer. True: the call has been answered, or moved into
// a task that answers it.
bool dispatch_command(const CommandEnv& env, shell::CommandCall& call);

// The shell's command handler: `dispatch_command`, and "Command {} not found" for other names.
shell::CommandHandler command_handler(const CommandEnv& env);

}  // namespace quenlo

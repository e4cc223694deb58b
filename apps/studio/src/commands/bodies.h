// The bodies behind the command names. Each module of commands keeps its own list of bodies, and
// the dispatcher looks a name up in every list; a name that no list holds answers "not built".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/studio/src/commands/dispatch.h"

namespace quenlo {

// The arguments of one call, in the command's order (at most four).
using Args = std::array<ArgValue, 4>;
using Body = CommandAnswer (*)(const CommandEnv&, std::string_view name, Args& args);

struct BodyEntry {
    std::string_view name;
    Body body;
};

// Typed views of the argument at `i`, read by the dispatcher with the command's kinds.
inline const std::string& text_arg(Args& args, std::size_t i) {
    return std::get<std::string>(args[i]);
}
inline std::optional<std::string> optional_text_arg(Args& args, std::size_t i) {
    if (auto* s = std::get_if<std::string>(&args[i])) return *s;
    return std::nullopt;
}
inline bool flag_arg(Args& args, std::size_t i) { return std::get<bool>(args[i]); }
inline std::optional<bool> optional_flag_arg(Args& args, std::size_t i) {
    if (auto* b = std::get_if<bool>(&args[i])) return *b;
    return std::nullopt;
}
inline std::uint64_t whole_arg(Args& args, std::size_t i) {
    return std::get<std::uint64_t>(args[i]);
}
inline std::optional<std::uint64_t> optional_whole_arg(Args& args, std::size_t i) {
    if (auto* n = std::get_if<std::uint64_t>(&args[i])) return *n;
    return std::nullopt;
}
inline float decimal_arg(Args& args, std::size_t i) { return std::get<float>(args[i]); }
template <class T>
T take_arg(Args& args, std::size_t i) {
    return std::move(std::get<T>(args[i]));
}

// The bodies of the voice and recording commands and the engine status.
std::span<const BodyEntry> voice_bodies();
// The commands the dispatcher runs itself: information, download retry, direct settings.
std::span<const BodyEntry> own_bodies();
// The links and installed flags of the agents in `info`, read from the agents' files. Slow when
// a file is large; takes no lock and never runs `claude`.
void read_agent_links(AppInfo& info);
// The bodies of the audiobook commands.
std::span<const BodyEntry> audiobook_bodies();
// The voice, settings, cast and switch commands.
std::span<const BodyEntry> settings_bodies();
// The library commands and the agents' connection details.
std::span<const BodyEntry> library_bodies();
// The history commands and the history's audio.
std::span<const BodyEntry> history_bodies();
// Stopping and pausing the player, and text-to-file generation.
std::span<const BodyEntry> playback_bodies();
// Changing and resetting the global shortcuts.
std::span<const BodyEntry> shortcut_bodies();
// The reading commands and the cast of a dialogue script.
std::span<const BodyEntry> speaking_bodies();
// The bodies of the local speech service's commands: the agent test sentence.
std::span<const BodyEntry> agent_bodies();
// The document commands: open_document, library_open, ocr_clipboard.
std::span<const BodyEntry> document_bodies();
// The voice preview and the update status, check and installation.
std::span<const BodyEntry> update_bodies();

// Connecting and disconnecting the agents, and saving the agents' preferences.
std::span<const BodyEntry> connect_bodies();

}  // namespace quenlo

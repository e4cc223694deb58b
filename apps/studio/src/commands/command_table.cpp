#include "apps/studio/src/commands/command_table.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace quenlo {
namespace {

constexpr ArgKind T = ArgKind::text;
constexpr ArgKind OT = ArgKind::optional_text;
constexpr ArgKind F = ArgKind::flag;
constexpr ArgKind OF = ArgKind::optional_flag;
constexpr ArgKind W = ArgKind::whole;
constexpr ArgKind OW = ArgKind::optional_whole;
constexpr ArgKind D = ArgKind::decimal;
constexpr ArgKind TL = ArgKind::texts;
constexpr ArgKind PL = ArgKind::pronunciations;
constexpr ArgKind HK = ArgKind::history_keep;

enum Runs : bool { main_thread = false, task = true };

constexpr CommandInfo cmd(std::string_view name, Runs runs, std::initializer_list<CommandArg> args,
                          AnswerKind answer = AnswerKind::json) {
    CommandInfo info{name, {}, static_cast<std::uint8_t>(args.size()), runs == task, answer};
    std::size_t i = 0;
    for (const CommandArg& a : args) info.args[i++] = a;
    return info;
}

constexpr auto B = AnswerKind::bytes;

constexpr std::array<CommandInfo, 66> kTable = {
    cmd("listen", main_thread, {{"text", T}, {"from", OW}, {"record", OF}}),
    cmd("try_voice", main_thread, {{"id", T}, {"text", T}}),
    cmd("get_status", main_thread, {}),
    cmd("get_info", task, {}),  // reads the agents' files, which may be large
    cmd("set_ui_language", main_thread, {{"lang", T}}),
    cmd("set_reading_languages", main_thread, {{"langs", TL}}),
    cmd("retry_download", main_thread, {}),
    cmd("set_clip_auto_paste", main_thread, {{"enabled", F}}),
    cmd("set_shortcut_enabled", main_thread, {{"action", T}, {"enabled", F}}),
    cmd("set_agent_voice", main_thread, {{"agent", T}, {"voice", T}}),
    cmd("save_agent_quiet", main_thread, {{"hours", F}, {"from", T}, {"to", T}, {"watching", F}}),
    cmd("conversation_cast", main_thread, {{"text", T}}),
    cmd("audiobook_folder_label", main_thread, {}),
    cmd("ocr_clipboard", task, {}),
    cmd("set_cast_voice", main_thread, {{"speaker", T}, {"voice", T}}),
    cmd("set_conversations", main_thread, {{"enabled", F}}),
    cmd("start_recording", main_thread, {}),
    cmd("stop_recording", main_thread, {}),
    cmd("save_agent_settings", main_thread,
        {{"enabled", F}, {"reply", T}, {"voice", OT}, {"alerts", OF}}),
    cmd("agent_details", main_thread, {}),
    cmd("agent_test", main_thread, {}),
    cmd("update_status", main_thread, {}),
    cmd("set_auto_update", main_thread, {{"enabled", F}}),
    cmd("library_list", task, {}),  // reads every document's record
    cmd("library_set_position", main_thread, {{"id", T}, {"position", W}, {"finished", F}}),
    cmd("library_delete", main_thread, {{"id", T}}),
    cmd("audiobook_list", main_thread, {}),
    cmd("audiobook_reveal", main_thread, {{"id", T}}),
    cmd("audiobook_tracks", main_thread, {{"id", T}}),
    cmd("set_active_voice", main_thread, {{"id", T}}),
    cmd("rename_voice", main_thread, {{"id", T}, {"name", T}}),
    cmd("delete_voice", main_thread, {{"id", T}}),
    cmd("save_settings", main_thread, {{"speed", D}, {"pronunciations", PL}}),
    cmd("set_autostart", main_thread, {{"enabled", F}}),
    cmd("set_shortcut", main_thread, {{"action", T}, {"accel", T}}),
    cmd("reset_shortcuts", main_thread, {}),
    cmd("stop_listening", main_thread, {}),
    cmd("pause_listening", main_thread, {{"paused", F}}),
    cmd("generate", main_thread, {{"text", T}}),
    cmd("cancel_generate", main_thread, {}),
    // Reads every entry's record; with `first`, only those of the newest `first` entries.
    cmd("list_history", task, {{"first", OW}}),
    cmd("history_speak", main_thread, {{"id", T}}),
    cmd("delete_history", main_thread, {{"id", T}}),
    cmd("clear_history", main_thread, {}),
    cmd("history_keep_preview", task, {{"keep", HK}}),  // reads every entry's record and folder
    cmd("history_usage", task, {}),  // reads every entry's record and folder
    cmd("set_history_keep", main_thread, {{"keep", HK}}),
    cmd("audiobook_start", task, {{"docId", T}, {"voiceId", T}, {"format", T}}),
    cmd("audiobook_pause", task, {{"id", T}}),
    cmd("audiobook_resume", task, {{"id", T}}),
    cmd("audiobook_delete", task, {{"id", T}}),
    cmd("audiobook_choose_folder", task, {}),
    cmd("import_recording", task, {}),
    cmd("pending_audio", task, {}, B),
    cmd("check_clip", task, {}),
    cmd("create_voice", task, {{"name", T}, {"transcript", T}, {"consent", T}}),
    cmd("voice_preview", task, {{"id", T}, {"lang", T}}, B),
    cmd("history_audio", task, {{"id", T}}, B),
    cmd("copy_history", task, {{"id", T}}),
    cmd("save_history", task, {{"id", T}, {"format", T}}),
    cmd("open_document", task, {{"path", OT}}),
    cmd("library_open", task, {{"id", T}}),
    cmd("connect_agent", task, {{"name", T}}),
    cmd("disconnect_agent", task, {{"name", T}}),
    cmd("check_update", task, {}),
    cmd("install_update", task, {}),
};

// A name of length n is told apart by two or three fixed-size loads that together cover all its
// bytes: 4 bytes at 0 and n-4 (n = 6, 7); 8 bytes at 0 and n-8 (n = 8..16); 8 bytes at 0, 8 and
// n-8 (n = 17..24). Equal loads mean equal names.

static_assert(std::endian::native == std::endian::little);
constexpr std::size_t kMinName = 6;
constexpr std::size_t kMaxName = 24;

constexpr std::uint64_t pack(std::string_view s, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

struct NameKey {
    std::uint64_t a = 0, b = 0, c = 0;
    std::uint8_t index = 0;
};

constexpr NameKey key_of(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 8) return {pack(s, 0, 4), pack(s, n - 4, 4), 0};
    if (n <= 16) return {pack(s, 0, 8), pack(s, n - 8, 8), 0};
    return {pack(s, 0, 8), pack(s, 8, 8), pack(s, n - 8, 8)};
}

inline std::uint64_t load(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

NameKey runtime_key(std::string_view s) {
    const std::size_t n = s.size();
    const char* p = s.data();
    if (n < 8) return {load(p, 4), load(p + n - 4, 4), 0};
    if (n <= 16) return {load(p, 8), load(p + n - 8, 8), 0};
    return {load(p, 8), load(p + 8, 8), load(p + n - 8, 8)};
}

// The keys grouped by length: the names of length n are keys[first[n]] .. keys[first[n + 1]].
struct NameIndex {
    std::array<NameKey, kTable.size()> keys{};
    std::array<std::uint8_t, kMaxName + 2> first{};
};

constexpr NameIndex make_index() {
    NameIndex index;
    std::size_t at = 0;
    for (std::size_t n = 0; n <= kMaxName + 1; ++n) {
        index.first[n] = static_cast<std::uint8_t>(at);
        for (std::size_t i = 0; i < kTable.size(); ++i) {
            if (kTable[i].name.size() != n) continue;
            index.keys[at] = key_of(kTable[i].name);
            index.keys[at].index = static_cast<std::uint8_t>(i);
            ++at;
        }
    }
    return index;
}

constexpr bool names_fit() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (kTable[i].name.size() < kMinName || kTable[i].name.size() > kMaxName) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (kTable[i].name == kTable[j].name) return false;
    }
    return true;
}
static_assert(names_fit(), "command names are unique and 6 to 24 bytes long");

constexpr NameIndex kIndex = make_index();

}  // namespace

std::span<const CommandInfo> command_table() { return kTable; }

const CommandInfo* find_command(std::string_view name) {
    const std::size_t n = name.size();
    if (n < kMinName || n > kMaxName) return nullptr;
    const NameKey k = runtime_key(name);
    for (std::size_t i = kIndex.first[n]; i < kIndex.first[n + 1]; ++i) {
        const NameKey& c = kIndex.keys[i];
        if (c.a == k.a && c.b == k.b && c.c == k.c) return &kTable[c.index];
    }
    return nullptr;
}

}  // namespace quenlo

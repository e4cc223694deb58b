/*
 * Holds one constexpr row per command, with its argument names and kinds, its thread, its answer
 * kind and its body, and finds a row by name. At compile time the names are packed into integer
 * keys and grouped by length, and static assertions reject names or argument counts the scheme
 * can't hold. At run time find_command checks the length, loads the name's bytes into the same
 * kind of key and compares it with the keys of that length only. The compile-time and the run-time
 * key must cover the same bytes, or lookups would miss.
 */
#include "apps/studio/src/commands/command_table.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "apps/studio/src/commands/bodies.h"

namespace quenlo {
namespace {

// Short names for the argument kinds, so that a row of the table stays readable.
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

// A bool with names, so a row says where its body runs instead of a bare true or false; cmd stores
// whether it is `task`.
enum Runs : bool { main_thread = false, task = true };

// A row: the body is required, so a command without one does not compile.
constexpr CommandInfo cmd(std::string_view name, Runs runs, std::initializer_list<CommandArg> args,
                          CommandBody body, AnswerKind answer = AnswerKind::json) {
    // The count comes from the list itself, so it can't disagree with the arguments written in the
    // row. The argument array starts empty and is filled in order below.
    CommandInfo info{name, {}, static_cast<std::uint8_t>(args.size()), runs == task, answer, body};
    std::size_t i = 0;
    for (const CommandArg& a : args) info.args[i++] = a;
    return info;
}
// Nor does one whose body is a null pointer. (A body compared with null is no constant expression
// in a sanitizer build, so the table's checks below cannot look for it.)
CommandInfo cmd(std::string_view name, Runs runs, std::initializer_list<CommandArg> args,
                std::nullptr_t body, AnswerKind answer = AnswerKind::json) = delete;

// For the rows whose answer is raw bytes; a row that leaves the last argument out answers JSON.
constexpr auto B = AnswerKind::bytes;

// The size is written out and must follow the rows: too small does not compile, and too large
// leaves rows with an empty name, which names_fit rejects.
constexpr std::array<CommandInfo, 69> kTable = {
    cmd("listen", main_thread, {{"text", T}, {"from", OW}, {"record", OF}}, listen_body),
    cmd("try_voice", main_thread, {{"id", T}, {"text", T}}, try_voice_body),
    cmd("get_status", main_thread, {}, get_status_body),
    cmd("get_info", task, {}, get_info_body),  // reads the agents' files, which may be large
    cmd("set_ui_language", main_thread, {{"lang", T}}, set_ui_language_body),
    cmd("set_reading_languages", main_thread, {{"langs", TL}}, set_reading_languages_body),
    cmd("retry_download", main_thread, {}, retry_download_body),
    cmd("set_clip_auto_paste", main_thread, {{"enabled", F}}, set_clip_auto_paste_body),
    cmd("set_shortcut_enabled", main_thread, {{"action", T}, {"enabled", F}},
        set_shortcut_enabled_body),
    cmd("set_agent_voice", main_thread, {{"agent", T}, {"voice", T}}, set_agent_voice_body),
    cmd("save_agent_quiet", main_thread, {{"hours", F}, {"from", T}, {"to", T}, {"watching", F}},
        save_agent_quiet_body),
    cmd("conversation_cast", main_thread, {{"text", T}}, conversation_cast_body),
    cmd("audiobook_folder_label", main_thread, {}, audiobook_folder_label_body),
    cmd("ocr_clipboard", task, {}, ocr_clipboard_body),
    cmd("set_cast_voice", main_thread, {{"speaker", T}, {"voice", T}}, set_cast_voice_body),
    cmd("set_conversations", main_thread, {{"enabled", F}}, set_conversations_body),
    cmd("start_recording", main_thread, {}, start_recording_body),
    cmd("stop_recording", main_thread, {}, stop_recording_body),
    cmd("save_agent_settings", main_thread,
        {{"enabled", F}, {"reply", T}, {"voice", OT}, {"alerts", OF}}, save_agent_settings_body),
    cmd("agent_details", main_thread, {}, agent_details_body),
    cmd("agent_test", main_thread, {}, agent_test_body),
    cmd("update_status", main_thread, {}, update_status_body),
    cmd("set_auto_update", main_thread, {{"enabled", F}}, set_auto_update_body),
    cmd("library_list", task, {}, library_list_body),  // reads every document's record
    cmd("library_set_position", main_thread, {{"id", T}, {"position", W}, {"finished", F}},
        library_set_position_body),
    cmd("library_delete", main_thread, {{"id", T}}, library_delete_body),
    cmd("audiobook_list", main_thread, {}, audiobook_list_body),
    cmd("audiobook_reveal", main_thread, {{"id", T}}, audiobook_reveal_body),
    cmd("audiobook_tracks", main_thread, {{"id", T}}, audiobook_tracks_body),
    cmd("set_active_voice", main_thread, {{"id", T}}, set_active_voice_body),
    cmd("rename_voice", main_thread, {{"id", T}, {"name", T}}, rename_voice_body),
    cmd("delete_voice", main_thread, {{"id", T}}, delete_voice_body),
    cmd("save_settings", main_thread, {{"speed", D}, {"pronunciations", PL}}, save_settings_body),
    cmd("set_autostart", main_thread, {{"enabled", F}}, set_autostart_body),
    cmd("set_shortcut", main_thread, {{"action", T}, {"accel", T}}, set_shortcut_body),
    cmd("reset_shortcuts", main_thread, {}, reset_shortcuts_body),
    cmd("set_shortcuts_paused", main_thread, {{"paused", F}}, set_shortcuts_paused_body),
    cmd("stop_listening", main_thread, {}, stop_listening_body),
    cmd("pause_listening", main_thread, {{"paused", F}}, pause_listening_body),
    cmd("generate", main_thread, {{"text", T}}, generate_body),
    cmd("cancel_generate", main_thread, {}, cancel_generate_body),
    // Reads every entry's record; with `first` or `after`, only those of the entries it answers.
    cmd("list_history", task, {{"first", OW}, {"after", OT}}, list_history_body),
    // The same entries as the History screen's rows, or that its rows are still the history's.
    cmd("history_rows", task, {{"first", OW}, {"after", OT}, {"unless", OW}}, history_rows_body),
    cmd("history_speak", main_thread, {{"id", T}}, history_speak_body),
    cmd("delete_history", main_thread, {{"id", T}}, delete_history_body),
    cmd("clear_history", main_thread, {}, clear_history_body),
    // Reads every entry's record and folder, as history_usage does.
    cmd("history_keep_preview", task, {{"keep", HK}}, history_keep_preview_body),
    cmd("history_usage", task, {}, history_usage_body),  // reads every entry's record and folder
    cmd("set_history_keep", main_thread, {{"keep", HK}}, set_history_keep_body),
    cmd("audiobook_start", task, {{"docId", T}, {"voiceId", T}, {"format", T}},
        audiobook_start_body),
    cmd("audiobook_pause", task, {{"id", T}}, audiobook_pause_body),
    cmd("audiobook_resume", task, {{"id", T}}, audiobook_resume_body),
    cmd("audiobook_delete", task, {{"id", T}}, audiobook_delete_body),
    cmd("audiobook_choose_folder", task, {}, audiobook_choose_folder_body),
    cmd("import_recording", task, {}, import_recording_body),
    cmd("pending_audio", task, {}, pending_audio_body, B),
    cmd("check_clip", task, {}, check_clip_body),
    cmd("create_voice", task, {{"name", T}, {"transcript", T}, {"consent", T}}, create_voice_body),
    cmd("voice_preview", task, {{"id", T}, {"lang", T}}, voice_preview_body, B),
    cmd("history_audio", task, {{"id", T}}, history_audio_body, B),
    cmd("history_audio_file", task, {{"id", T}}, history_audio_file_body),
    cmd("copy_history", task, {{"id", T}}, copy_history_body),
    cmd("save_history", task, {{"id", T}, {"format", T}}, save_history_body),
    cmd("open_document", task, {{"path", OT}, {"stream", OT}}, open_document_body),
    cmd("library_open", task, {{"id", T}}, library_open_body),
    cmd("connect_agent", task, {{"name", T}}, connect_agent_body),
    cmd("disconnect_agent", task, {{"name", T}}, disconnect_agent_body),
    cmd("check_update", task, {}, check_update_body),
    cmd("install_update", task, {}, install_update_body),
};

// A name of length n is told apart by two or three fixed-size loads that together cover all its
// bytes: 4 bytes at 0 and n-4 (n = 6, 7); 8 bytes at 0 and n-8 (n = 8..16); 8 bytes at 0, 8 and
// n-8 (n = 17..24). Equal loads mean equal names.

static_assert(std::endian::native == std::endian::little);
// The shortest and longest name the loads can cover: the 4-byte loads need at least 4 bytes, and
// three loads of 8 reach no further than 24. A command outside the range needs these bounds and
// the key functions looked at together.
constexpr std::size_t kMinName = 6;
constexpr std::size_t kMaxName = 24;

// Puts byte i at bits 8*i, the order a little-endian load gives: "li" becomes 0x696c. The cast to
// unsigned char keeps a byte above 0x7f from spreading its sign over the higher bits.
constexpr std::uint64_t pack(std::string_view s, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// `c` stays 0 for names of up to 16 bytes. `index` is the row in kTable and takes no part in the
// comparison; a key made at run time leaves it 0.
struct NameKey {
    std::uint64_t a = 0, b = 0, c = 0;
    std::uint8_t index = 0;
};

// The loads may overlap: "listen" gives "list" and "sten", "cancel_generate" gives "cancel_g" and
// "generate", and "set_reading_languages" gives "set_read", "ing_lang" and "anguages". With 8
// bytes both loads are the same.
constexpr NameKey key_of(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 8) return {pack(s, 0, 4), pack(s, n - 4, 4), 0};
    if (n <= 16) return {pack(s, 0, 8), pack(s, n - 8, 8), 0};
    return {pack(s, 0, 8), pack(s, 8, 8), pack(s, n - 8, 8)};
}

// memcpy reads from any alignment. A load of 4 bytes leaves the upper half of v zero, as pack
// does, but only on a little-endian machine, hence the assertion above.
inline std::uint64_t load(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

// The counterpart of key_of for names that arrive at run time, as memcpy can't be used in a
// constant expression. Both must keep the same ranges. The name must have at least 4 bytes, or the
// second load would start before it; find_command checks the length first.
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
    // One entry more than there are lengths from 0 to kMaxName, so that first[n + 1] exists for
    // the longest name too.
    std::array<std::uint8_t, kMaxName + 2> first{};
};

// Goes over the table once per length and notes where each group starts. With "listen" the only
// name of 6 bytes, none of 7 and two of 8, first[6] is 0, first[7] and first[8] are 1 and first[9]
// is 3. The last pass, for kMaxName + 1, finds no name and just closes the group before it.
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

// A name outside the bounds would never be found, and of two equal names only the first row would
// be. Each pair is compared once, and a failure stops the build.
constexpr bool names_fit() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (kTable[i].name.size() < kMinName || kTable[i].name.size() > kMaxName) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (kTable[i].name == kTable[j].name) return false;
    }
    return true;
}
static_assert(names_fit(), "command names are unique and 6 to 24 bytes long");

constexpr bool arguments_fit() {
    for (const CommandInfo& c : kTable)
        if (c.arg_count > c.args.size()) return false;
    return true;
}
static_assert(arguments_fit(), "every command has at most four arguments");

// Built by the compiler, so a lookup needs no set-up and can be made at any time.
constexpr NameIndex kIndex = make_index();

}  // namespace

// A view of the table itself, which lives as long as the program.
std::span<const CommandInfo> command_table() { return kTable; }

// Answers the row in the table, or null for an unknown name, the empty one included.
const CommandInfo* find_command(std::string_view name) {
    const std::size_t n = name.size();
    // Must come before the key is made: it keeps the loads inside the name and n + 1 inside
    // `first`.
    if (n < kMinName || n > kMaxName) return nullptr;
    const NameKey k = runtime_key(name);
    // Only names of the same length are looked at; a length without names, such as 7, has equal
    // bounds and the loop doesn't run.
    for (std::size_t i = kIndex.first[n]; i < kIndex.first[n + 1]; ++i) {
        const NameKey& c = kIndex.keys[i];
        // The lengths are equal here and the loads cover every byte, so equal keys are proof
        // enough and the text needs no comparison of its own.
        if (c.a == k.a && c.b == k.b && c.c == k.c) return &kTable[c.index];
    }
    return nullptr;
}

}  // namespace quenlo

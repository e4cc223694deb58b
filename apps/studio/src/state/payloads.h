// The JSON the front end receives besides plain values: the records of command results and of the
// events pushed to every window, and the event names. Every record is written compact, keys in
// their fixed order, an absent optional value as null and a number that is not finite as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/stores/library.h"
#include "apps/studio/src/stores/settings.h"
#include "apps/studio/src/stores/voice_records.h"
#include "base/json.h"
#include "narrator/narrator.h"

namespace quenlo {

// One agent's connection: the reply hook (or notify program), the alert hook, the companion's
// MCP server entry.
struct AgentLink {
    bool replies = false;
    bool alerts = false;
    bool tool = false;
    bool operator==(const AgentLink&) const = default;
};

// One clip as the clip check found it; voices/clip_check writes it.
struct ClipCheck {
    std::string name;        // the clip's file name, without its folder
    bool watermark = false;  // our mark, all 16 bits, over more than half the examined audio
    float share = 0;         // the detector's share of examined 16 kHz samples above 0.5
    bool labelled = false;   // the AI-speech notice found in the file's first or last 256 KiB
    bool too_short = false;  // under the 0.2 s the detector examines: the mark cannot be sought
};

// The payload of "mic-level".
struct MicLevel {
    float level = 0;  // 0..1: the loudness of the samples since the previous event, over 60 dB
    float secs = 0;   // samples captured so far ÷ the device's rate
};

// The names of the events pushed to every window.
namespace event {
inline constexpr std::string_view kStatus = "status";                   // StatusInfo
inline constexpr std::string_view kReading = "reading";                 // PlayStatus or null
inline constexpr std::string_view kReadingEnd = "reading-end";          // JobEnd: {id, completed}
inline constexpr std::string_view kSpeaking = "speaking";               // boolean
inline constexpr std::string_view kHistoryChanged = "history-changed";  // null
inline constexpr std::string_view kLibraryChanged = "library-changed";  // null
inline constexpr std::string_view kOcrProgress = "ocr-progress";        // {page, pages}
inline constexpr std::string_view kScreenText = "screen-text";          // string
inline constexpr std::string_view kMicLevel = "mic-level";              // MicLevel
inline constexpr std::string_view kGenProgress = "gen-progress";        // GenProgress
inline constexpr std::string_view kGenDone = "gen-done";                // GenDone
inline constexpr std::string_view kGenEncoding = "gen-encoding";        // GenEncoding
inline constexpr std::string_view kLanguagePack = "language-pack";  // {lang, state, done, total}
inline constexpr std::string_view kUpdateStatus = "update-status";  // UpdateStatus
inline constexpr std::string_view kAudiobook = "audiobook";         // Job
inline constexpr std::string_view kNotice = "notice";               // "title. body"
inline constexpr std::string_view kDocumentText = "document-text";  // {stream, text}
}  // namespace event

struct GenProgress {
    std::uint64_t done = 0;   // pieces finished
    std::uint64_t total = 0;  // pieces in the text
    float audio_secs = 0;     // audio made so far, at the reading speed
};

// The made speech on its way into the file, after the last piece: stretched to the reading speed,
// marked, then encoded.
struct GenEncoding {
    std::string stage;     // "stretch", "mark" or "encode": the stage at work
    float share = 0;       // of the whole of that work, 0 to 1; it never goes back
    float audio_secs = 0;  // the whole audio
};

struct GenDone {
    std::optional<std::string> history_id;  // the entry that holds the result
    float audio_secs = 0;
    float elapsed_secs = 0;
    bool cancelled = false;
    std::optional<std::string> error;  // the failure record's JSON text (failure_record)
};

// One speaker of a dialogue script with the voice it was given.
struct CastEntry {
    std::string speaker;
    std::string voice;  // voice id
    bool operator==(const CastEntry&) const = default;
};

// A document opened into the library, with its text.
struct OpenedDoc {
    std::string name;
    std::string text;
    Doc doc;
};

// One audio file of an agent audio job.
struct Made {
    std::string path;
    double seconds = 0;  // its length
    double start = 0;    // where it starts in the combined file
    std::string voice;
    std::string text;
};

// The local speech service as the connection panel shows it.
struct AgentDetails {
    bool running = false;
    std::string api_url;
    std::string key;
    std::string say_path;
    std::string mcp_json;  // a ready MCP server entry for manual set-up
};

// Everything the settings panels show at once.
struct AppInfo {
    std::vector<ListedVoice> voices;
    Settings settings;
    std::map<std::string, std::string> shortcut_errors;  // action to error text
    bool autostart = false;
    std::string ui_lang;
    AgentLink claude;
    AgentLink codex;
    AgentLink claude_app;
    bool claude_app_installed = false;
    AgentLink cursor;
    bool cursor_installed = false;
    AgentLink hermes;
    bool hermes_installed = false;
    std::string version;
    std::optional<std::string> updated_from;
    std::string audiobook_folder;
    std::string audiobook_folder_label;
};

// A reading handed to the player: its id, each piece's byte span in the text, and the first piece.
struct ListenResult {
    std::uint64_t id = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::uint64_t first = 0;
};

// Each writer appends the record as one JSON value.
void write_status_info_json(std::string& out, const StatusInfo& v);
void write_mic_level_json(std::string& out, const MicLevel& v);
void write_play_status_json(std::string& out, const std::optional<PlayStatus>& v);  // null: idle
// {"id", "completed"}: the job that ended and whether it ran to its end.
void write_reading_end_json(std::string& out, const JobEnd& v);
void write_gen_progress_json(std::string& out, const GenProgress& v);
void write_gen_done_json(std::string& out, const GenDone& v);
void write_gen_encoding_json(std::string& out, const GenEncoding& v);
void write_cast_entry_json(std::string& out, const CastEntry& v);
void write_opened_doc_json(std::string& out, const OpenedDoc& v);
void write_made_json(std::string& out, const Made& v);
void write_agent_details_json(std::string& out, const AgentDetails& v);
void write_agent_link_json(std::string& out, const AgentLink& v);
void write_app_info_json(std::string& out, const AppInfo& v);
void write_listen_result_json(std::string& out, const ListenResult& v);
// The answer of `conversation_cast`: an array of entries, or null for a text that is no script.
void write_cast_json(std::string& out, const std::optional<std::vector<CastEntry>>& cast);

// One writer's output as a text of its own: `json_text(write_gen_done_json, done)`.
template <class T>
std::string json_text(void (*writer)(std::string&, const T&), const T& v) {
    std::string out;
    writer(out, v);
    return out;
}

// The results of `get_status` and `library_open` / `open_document`.
inline std::string status_info_to_json(const StatusInfo& v) {
    return json_text(write_status_info_json, v);
}
inline std::string opened_doc_to_json(const OpenedDoc& v) {
    return json_text(write_opened_doc_json, v);
}

}  // namespace quenlo
